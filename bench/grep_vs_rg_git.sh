#!/usr/bin/env bash
# Content grep on a warm index of the kernel tree that walk_vs_fd.sh prepares, unpaged and case-sensitive,
# beside `rg -n` and `git grep -n` on the same tree and thread count (both in one hyperfine run per query).
# Our time is measured inside bench_grep_driver (the index stays in memory across runs, as in the service);
# the peers are whole processes. Prints per query the mean times and the ratio (faster peer / ours: above 1
# means we are faster).
# First, unless CHECK=0: the (file, line) set of each query against `rg -n --no-ignore-vcs` run over exactly
# the index's text files (the list the bench program writes), so ignore rules and binary files agree.
# Environment: TREE, THREADS (default: all processors), RUNS (default 10), CHECK (default 1).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
threads="${THREADS:-$(nproc)}"
tree="${TREE:-/tmp/quarn-bench-linux}"
runs="${RUNS:-10}"
[ -d "$tree/.git" ] || { echo "run bench/walk_vs_fd.sh first to prepare $tree" >&2; exit 1; }
"$root/scripts/build" release bench_grep_driver >/dev/null
bin="$root/build/release/bench/bench_grep_driver"
# Selective literals first, then common ones; regexes with a literal part.
literals=(xfrm_state_lookup usb_register_driver netif_carrier_off platform_get_irq copy_from_user
          spin_lock_irqsave mutex_unlock EXPORT_SYMBOL_GPL return struct)
regexes=('spin_(un)?lock_irq' 'kmalloc\(.*GFP_ATOMIC' '[a-z]+_probe\(struct' 'EXPORT_SYMBOL(_GPL)?\(usb'
         'pci_(read|write)_config_dword')
queries=()
for l in "${literals[@]}"; do queries+=("literal:$l"); done
for r in "${regexes[@]}"; do queries+=("regex:$r"); done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/ours"
"$bin" "$tree" "$threads" "$runs" --lines "$work/ours" --files "$work/files.txt" "${queries[@]}" > "$work/ours.txt"
echo "tree: $tree, $(wc -l < "$work/files.txt") indexed text files, threads $threads, load $(cut -d' ' -f1-3 /proc/loadavg)"

if [ "${CHECK:-1}" != 0 ]; then
  n=0
  for q in "${queries[@]}"; do
    kind="${q%%:*}"; text="${q#*:}"
    flag=(); [ "$kind" = literal ] && flag=(-F)
    (cd "$tree" && tr '\n' '\0' < "$work/files.txt" | xargs -0 rg -n --no-heading --with-filename --no-config \
      --no-ignore-vcs "${flag[@]}" -e "$text" -- 2>/dev/null | cut -d: -f1,2 | sort) > "$work/rg.txt" || true
    if cmp -s "$work/rg.txt" "$work/ours/$n.txt"; then
      printf 'check %-32s same %d lines\n' "$text" "$(wc -l < "$work/rg.txt")"
    else
      printf 'check %-32s DIFFERS: rg %d ours %d (only rg %d, only ours %d)\n' "$text" "$(wc -l < "$work/rg.txt")" \
        "$(wc -l < "$work/ours/$n.txt")" "$(comm -23 "$work/rg.txt" "$work/ours/$n.txt" | wc -l)" \
        "$(comm -13 "$work/rg.txt" "$work/ours/$n.txt" | wc -l)"
    fi
    n=$((n + 1))
  done
fi

printf '%-8s %-30s %9s %10s %9s %9s %9s %8s\n' kind query lines candidates ours_ms rg_ms git_ms ratio
while read -r _ kind matched _searched candidates ours_ms text; do
  if [ "$kind" = literal ]; then rgflag=-F; gitflag=-F; else rgflag=; gitflag=-E; fi
  hyperfine -N -i --warmup 1 --runs "$runs" --export-json "$work/h.json" \
    "rg -n -j $threads $rgflag -e '$text' $tree" \
    "git -C $tree grep -n --threads $threads $gitflag -e '$text'" >/dev/null 2>&1
  python3 - "$kind" "$text" "$matched" "$candidates" "$ours_ms" "$work/h.json" <<'PY'
import json, sys
kind, text, matched, cand, ours = sys.argv[1:6]
res = json.load(open(sys.argv[6]))["results"]
rg, git = res[0]["mean"] * 1000, res[1]["mean"] * 1000
ours = float(ours)
print("%-8s %-30s %9s %10s %9.2f %9.1f %9.1f %7.1fx" % (kind, text[:30], matched, cand, ours, rg, git, min(rg, git) / ours))
PY
done < "$work/ours.txt"
