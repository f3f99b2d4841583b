#!/usr/bin/env bash
# Walk of a large real tree in repository mode against fdfind with the same ignore and hidden settings
# and thread count, warm cache. Tree: the kernel source shipped by Debian's linux-source package,
# committed to a scratch repository. Prints hyperfine's comparison.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
threads="${THREADS:-$(nproc)}"
tree="${TREE:-/tmp/quarn-bench-linux}"
source "$root/bench/kernel_tree.sh"
kernel_repo "$tree"
"$root/scripts/build" release bench_walk_tree >/dev/null
bin="$root/build/release/bench/bench_walk_tree"
"$bin" "$tree" "$threads"
echo "fdfind entries: $(fdfind --hidden --no-follow -j "$threads" . "$tree" | wc -l)"
hyperfine -N --warmup 3 --runs "${RUNS:-15}" \
  "$bin $tree $threads" \
  "fdfind --hidden --no-follow -j $threads . $tree"
