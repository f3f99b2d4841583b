#!/usr/bin/env bash
# Whole index scan (picker construction to "scan ended", content indexing off) on the kernel tree that
# bench/walk_vs_fd.sh prepares, beside fdfind and git ls-files on the same tree, at 8 and 2 processors
# (taskset; fd and the scan both get -j/pools of that size). Then peak memory per indexed file.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tree="${TREE:-/tmp/quarn-bench-linux}"
[ -d "$tree/.git" ] || THREADS=1 RUNS=1 "$root/bench/walk_vs_fd.sh" >/dev/null
"$root/scripts/build" release bench_scan_tree >/dev/null
bin="$root/build/release/bench/bench_scan_tree"
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
for cpus in "0-7:8" "0-1:2"; do
  set_="${cpus%%:*}"; n="${cpus##*:}"
  echo "== $n processors"
  taskset -c "$set_" "$bin" "$tree"
  taskset -c "$set_" hyperfine -N --warmup 3 --runs "${RUNS:-15}" \
    "$bin $tree" \
    "fdfind --hidden --no-follow -j $n . $tree" \
    "git -C $tree ls-files --cached --others --exclude-standard"
done
files="$("$bin" "$tree" | cut -d' ' -f1)"
rss_kb="$(/usr/bin/time -f %M "$bin" "$tree" 2>&1 >/dev/null | tail -1)"
echo "peak RSS ${rss_kb} KiB for ${files} files: $(( rss_kb * 1024 / files )) bytes per file"
