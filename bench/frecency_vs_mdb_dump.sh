#!/usr/bin/env bash
# Frecency values of every file of the kernel tree (one read transaction per range, BLAKE3 keys) against
# mdb_dump reading the same store once, and the latency of one recorded access. The store holds a history
# of 1 to 128 times for each of the tree's files. Tree: the one bench/walk_vs_fd.sh prepares.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tree="${TREE:-/tmp/quarn-bench-linux}"
[ -d "$tree/.git" ] || RUNS=1 "$root/bench/walk_vs_fd.sh" >/dev/null
"$root/scripts/build" release bench_frecency_store >/dev/null
bin="$root/build/release/bench/bench_frecency_store"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
git -C "$tree" ls-files > "$work/list"
echo "files: $(wc -l < "$work/list")"
"$bin" fill "$work/store" "$work/list" "$tree"
echo "store: $(du -h "$work/store/data.mdb" | cut -f1)"
"$bin" score "$work/store" "$work/list" "$tree"
hyperfine -N --warmup 3 --runs "${RUNS:-20}" \
  "$bin score $work/store $work/list $tree" \
  "mdb_dump -f /dev/null $work/store"
"$bin" record "$work/store" "${RECORDS:-500}"
