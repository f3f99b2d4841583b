#!/usr/bin/env bash
# Walk of a large real tree in repository mode against fdfind with the same ignore and hidden settings
# and thread count, warm cache. Tree: the kernel source shipped by Debian's linux-source package,
# committed to a scratch repository. Prints hyperfine's comparison.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
threads="${THREADS:-$(nproc)}"
tree="${TREE:-/tmp/quarn-bench-linux}"
if [ ! -d "$tree/.git" ]; then
  tarball="$(ls /usr/src/linux-source-*.tar.xz 2>/dev/null | head -1 || true)"
  if [ -z "$tarball" ]; then
    apt-get install -y -qq linux-source-6.1 >/dev/null
    tarball="$(ls /usr/src/linux-source-*.tar.xz | head -1)"
  fi
  mkdir -p "$tree"
  tar -xJf "$tarball" -C "$tree" --strip-components=1
  # Debian's packaging appends "/*" to the top-level .gitignore; keep the tree's own rules only.
  sed -i '/^# Debian packaging/,$d' "$tree/.gitignore"
  git -C "$tree" init -q
  git -C "$tree" add -A
  git -C "$tree" -c user.name=bench -c user.email=bench@localhost commit -q -m tree
fi
"$root/scripts/build" release bench_walk_tree >/dev/null
bin="$root/build/release/bench/bench_walk_tree"
"$bin" "$tree" "$threads"
echo "fdfind entries: $(fdfind --hidden --no-follow -j "$threads" . "$tree" | wc -l)"
hyperfine -N --warmup 3 --runs "${RUNS:-15}" \
  "$bin $tree $threads" \
  "fdfind --hidden --no-follow -j $threads . $tree"
