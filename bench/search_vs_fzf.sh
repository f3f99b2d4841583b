#!/usr/bin/env bash
# File search on a warm index (bench_search_files: the ~530,000 paths of bench/path_list.sh held in memory as
# the index holds them; one page of 50 with scores, ranking and paging) beside `fzf --filter` on the same list
# and bench_matcher_filter (the matcher alone, as a process that reads the list), at 8 threads and at 1
# (GOMAXPROCS for fzf). Then directory search beside `fzf --filter` over the list's directories.
# Reports per query the mean times and the ratios fzf / search and search / matcher-only (the share that
# scoring, sorting and paging add to the in-process matching pass).
# Environment: LIST, TREE (see path_list.sh), THREAD_COUNTS (default "8 1"), RUNS (default 10).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/bench/path_list.sh"
runs="${RUNS:-10}"
"$root/scripts/build" release bench_search_files bench_matcher_filter >/dev/null
search="$root/build/release/bench/bench_search_files"
filter="$root/build/release/bench/bench_matcher_filter"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
dirs="$work/dirs.txt"
awk -F/ '{ p = ""; for (i = 1; i < NF; i++) { p = p $i "/"; print p } }' "$list" | sort -u > "$dirs"
echo "list: $list, $(wc -l < "$list") paths, $(wc -l < "$dirs") directories"

queries=(mm kconfig sched.h drvnetether include/linux/sched.h arch/x86/kernel/cpu/mce Documentation/networking
         kconifg shced.h includ/linx/sched.h arch/x68/kernel/cpu/mec Documentaion/netwroking)
dir_queries=(net drivers/net arch/x86/kernel Documentaion)

# hyperfine's mean in ms for one command.
mean_ms() {
  hyperfine -N -i --warmup 2 --runs "$runs" --export-json "$work/h.json" "$1" >/dev/null 2>&1 || \
    hyperfine -i --warmup 2 --runs "$runs" --export-json "$work/h.json" "$1" >/dev/null 2>&1
  python3 -c 'import json,sys; print("%.3f" % (json.load(open(sys.argv[1]))["results"][0]["mean"] * 1000))' "$work/h.json"
}

report() {  # kind threads file-of-search-lines list
  local kind="$1" threads="$2" lines="$3" input="$4"
  printf '%-30s %9s %9s %9s %9s %9s %8s %8s\n' "== $kind, threads $threads" matches fzf_ms filter_ms search_ms \
    match_ms fzf/srch overhead
  while IFS=$'\t' read -r q matched matcher_ms search_ms; do
    fzf_ms="$(mean_ms "sh -c 'GOMAXPROCS=$threads fzf --filter \"$q\" < $input'")"
    filter_ms="-"
    if [ "$kind" = files ]; then filter_ms="$(mean_ms "$filter --threads $threads $input '$q'")"; fi
    python3 - "$q" "$matched" "$fzf_ms" "$filter_ms" "$search_ms" "$matcher_ms" <<'PY'
import sys
q, matched, fzf, flt, srch, mat = sys.argv[1:]
fzf, srch, mat = float(fzf), float(srch), float(mat)
print("%-30s %9s %9.1f %9s %9.1f %9.1f %7.1fx %7.0f%%" % (q[:30], matched, fzf, flt, srch, mat, fzf / srch,
      (srch / mat - 1) * 100))
PY
  done < "$lines"
}

for threads in ${THREAD_COUNTS:-8 1}; do
  "$search" --threads "$threads" --runs "$runs" "$list" "${queries[@]}" > "$work/files.tsv" 2>/dev/null
  report files "$threads" "$work/files.tsv" "$list"
  "$search" --dirs --threads "$threads" --runs "$runs" "$list" "${dir_queries[@]}" > "$work/dirs.tsv" 2>/dev/null
  report dirs "$threads" "$work/dirs.tsv" "$dirs"
done
