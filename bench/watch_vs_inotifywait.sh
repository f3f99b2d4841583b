#!/usr/bin/env bash
# Watch events of the real service to 1, 10 and 100 subscribers beside as many `inotifywait -m -r` processes
# on the same directories, in one run: FILES (default 2000) files created per round; prints events/s
# delivered, how many subscribers saw every file, the "Rescan" events and the CPU time of each side.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d /tmp/quarn-bench-watch-XXXXXX)"
trap 'rm -rf "$work" "$root/tests/e2e/.bench_watch_fanout.mjs"' EXIT
"$root/scripts/build" release quarn-mcp >/dev/null
cp "$root/bench/watch_fanout.mjs" "$root/tests/e2e/.bench_watch_fanout.mjs"
for n in ${SUBSCRIBERS:-1 10 100}; do
  node "$root/tests/e2e/.bench_watch_fanout.mjs" "$root/build/release/quarn/mcp/quarn-mcp" "$work" "$n" "${FILES:-2000}"
done
