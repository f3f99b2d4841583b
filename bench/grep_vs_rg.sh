#!/usr/bin/env bash
# One-thread content search of the kernel tree (prepared by bench/walk_vs_fd.sh) with the grep engine,
# beside `rg -j1 -n` and `LC_ALL=C grep -rn` in one hyperfine run per query: a literal, the same literal
# case-insensitively, and a regex. Warm cache. Then our search alone over contents loaded once into memory
# (as a warm index holds them), and `find` beside glibc memmem (Google Benchmark).
# Every program walks the tree itself (ours with the index's walker on one worker) and prints its matches.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tree="${TREE:-/tmp/quarn-bench-linux}"
[ -d "$tree/.git" ] || { echo "run bench/walk_vs_fd.sh first to prepare $tree" >&2; exit 1; }
"$root/scripts/build" release bench_grep_tree bench_grep_find >/dev/null
bin="$root/build/release/bench/bench_grep_tree"
runs="${RUNS:-10}"
query() {  # name, our mode, pattern, rg flags, grep flags
  echo "== $1: lines ours $("$bin" "$tree" "$2" "$3" | wc -l), rg $(rg -j1 -n --no-config $4 -e "$3" "$tree" | wc -l)"
  hyperfine -N -i --warmup 2 --runs "$runs" --export-markdown "/tmp/grep_vs_rg_$1.md" \
    "$bin $tree $2 $3" \
    "rg -j1 -n --no-config $4 -e $3 $tree" \
    "env LC_ALL=C grep -rns $5 -e $3 $tree"
  "$bin" "$tree" "$2" "$3" 5 >/dev/null  # the same search over contents already in memory
}
query literal literal PM_RUNTIME "-F" "-F"
query case_insensitive ilit pm_runtime_get "-F -i" "-F -i"
query regex regex 'spin_lock_irq[a-z]*[(]' "" "-E"
"$root/build/release/bench/bench_grep_find" --benchmark_min_time=0.3
