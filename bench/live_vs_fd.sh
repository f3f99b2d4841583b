#!/usr/bin/env bash
# Live index updates on the kernel tree against re-listing it, in one run:
#  - bench_live_index: a live index (real watcher, in-place reconcile) on a hard-linked copy of the tree
#    (only files of its own scratch folder are made, renamed and deleted, so the shared tree is never
#    touched): change-to-findable p50/p99 over CHANGES single changes (creates, renames, deletes), the
#    reconcile time of each, a full rescan of the same index, and a 1,000-file burst over 50 folders;
#  - hyperfine: fdfind re-listing the tree beside a fresh full scan in its own process (bench_scan_tree).
# Then the ratios: findable p50 / fd's re-listing (goal at most 1/4), one change's reconcile / full rescan
# (goal at most 1/100), the burst's reconcile / full rescan (goal at most 1/10).
# Tree prepared by bench/walk_vs_fd.sh; CPUS picks the cores for every program (default 0-3).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tree="${TREE:-/tmp/quarn-bench-linux}"
copy="${COPY:-/tmp/quarn-bench-linux-live}"
cpus="${CPUS:-0-3}"
n="$(taskset -c "$cpus" nproc)"
[ -d "$tree/.git" ] || THREADS=1 RUNS=1 "$root/bench/walk_vs_fd.sh" >/dev/null
"$root/scripts/build" release bench_live_index bench_scan_tree >/dev/null
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
[ -d "$copy/.git" ] || cp -al "$tree" "$copy"
out="$(mktemp)"
json="$(mktemp)"
trap 'rm -f "$out" "$json"' EXIT
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); cores: $cpus"
taskset -c "$cpus" "$root/build/release/bench/bench_live_index" "$copy" "${CHANGES:-300}" | tee "$out"
taskset -c "$cpus" hyperfine -N --warmup 2 --runs "${RUNS:-10}" --export-json "$json" \
  -n "fdfind re-listing" "fdfind --hidden --no-follow -j $n . $copy" \
  -n "fresh full scan" "$root/build/release/bench/bench_scan_tree $copy"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$out" "$json" <<'PY'
import json, sys
f = dict(l.split() for l in open(sys.argv[1]) if len(l.split()) == 2)
f = {k: float(v) for k, v in f.items()}
h = {r["command"]: r["median"] * 1000 for r in json.load(open(sys.argv[2]))["results"]}
fd = h["fdfind re-listing"]
print(f"fdfind re-listing (median) {fd:.1f} ms; fresh full scan process {h['fresh full scan']:.1f} ms; "
      f"in-process full rescan {f['full_rescan_ms']:.1f} ms")
print(f"findable p50 / fd re-listing      {f['findable_p50_ms'] / fd:.3f}  (p99: {f['findable_p99_ms'] / fd:.3f}; goal <= 0.25)")
print(f"reconcile one p50 / full rescan   {f['reconcile_one_p50_ms'] / f['full_rescan_ms']:.6f}  (1/{f['full_rescan_ms'] / f['reconcile_one_p50_ms']:.0f}; goal <= 1/100)")
print(f"burst reconcile / full rescan     {f['burst_reconcile_ms'] / f['full_rescan_ms']:.4f}  (1/{f['full_rescan_ms'] / f['burst_reconcile_ms']:.1f}; goal <= 1/10)")
print(f"burst findable / fd re-listing    {f['burst_findable_ms'] / fd:.3f}")
PY
