#!/usr/bin/env bash
# Git refreshes on the kernel tree (bench/walk_vs_fd.sh builds it) with a few dozen small commits on top
# and some files touched: the full refresh (status with clean entries plus recency) and per-path refreshes
# of 1 and 1,000 paths, beside `git status --porcelain` (and `-- <paths>`), in one hyperfine run. Each of
# these processes opens the repository and reads its index first; the worker keeps both between refreshes,
# so the same refreshes on a kept repository (`--warm`) are timed after the run. The changed paths of the
# full refresh are checked against git's.
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
tree="${TREE:-/tmp/quarn-bench-linux}"
if [ ! -d "$tree/.git" ]; then
  echo "no tree at $tree: run bench/walk_vs_fd.sh once first" >&2
  exit 1
fi
g() { git -C "$tree" -c user.name=bench -c user.email=bench@localhost "$@"; }
if [ "$(g rev-list --count HEAD)" -lt 30 ]; then
  for i in $(seq 40); do
    f="$(g ls-files | sed -n "$((i * 1931 % 70000 + 1))p")"
    echo "// $i" >> "$tree/$f"
    g commit -q -am "small $i"
  done
fi
g ls-files | sed -n '1~500p' | head -20 | while read -r f; do echo "// touched" >> "$tree/$f"; done
lists="$(mktemp -d)"
g ls-files | sed -n '5p' | sed "s|^|$tree/|" > "$lists/one"
g ls-files | sed -n '1~70p' | head -1000 | sed "s|^|$tree/|" > "$lists/many"
rel_one="$(sed "s|^$tree/||" "$lists/one")"
sed "s|^$tree/||" "$lists/many" > "$lists/many.rel"
"$root/scripts/build" release bench_git_refresh >/dev/null
bin="$root/build/release/bench/bench_git_refresh"
hyperfine -N --warmup 2 --runs "${RUNS:-10}" \
  "$bin $tree full" \
  "git -C $tree status --porcelain --untracked-files=all" \
  "$bin $tree paths $lists/one" \
  "git -C $tree status --porcelain --untracked-files=all -- $rel_one" \
  "$bin $tree paths $lists/many" \
  "git -C $tree status --porcelain --untracked-files=all -- $(tr '\n' ' ' < "$lists/many.rel")"
# The same statuses: the paths the full refresh reports changed against the ones git reports (a path git
# lists twice, deleted from the index and untracked, is one entry here).
"$bin" "$tree" full --changes | sed -n 's/^[0-9a-f]\{4\} //p' | sort > "$lists/ours"
git -C "$tree" status --porcelain --untracked-files=all --no-renames | cut -c4- | sort -u > "$lists/git"
if cmp -s "$lists/ours" "$lists/git"; then
  echo "Statuses: the same $(wc -l < "$lists/git") changed paths as git"
else
  echo "Statuses differ from git's:"
  diff "$lists/ours" "$lists/git" | head -20
fi
echo "Refreshes on a kept repository (as the worker's later ones):"
for args in "full" "paths $lists/one" "paths $lists/many"; do
  # shellcheck disable=SC2086
  printf '%-6s %s\n' "${args%% *}" "$("$bin" "$tree" $args --warm "${WARM_RUNS:-20}" | tail -1)"
done
git -C "$tree" checkout -q -- .
rm -rf "$lists"
