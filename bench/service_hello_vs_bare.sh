#!/usr/bin/env bash
# Hello to ready of program sessions on the real service beside a bare accept-and-reply server (a Python
# asyncio server that reads one line and answers one line), in one run: connections/s and p50/p99 at 1, 10,
# 100 and 500 concurrent clients, and the ratios. Small generated tree (100 files). First with one program
# session held open on the same scope (a warm index), then without it (HOLDER=0: a lone client pays an
# index bootstrap per connection, because the last session leaving frees the index).
# Environment: SECONDS_PER_LEVEL (default 3), WORKERS (client processes, default 4), LEVELS, CPUS_SERVER /
# CPUS_CLIENT (taskset core lists for the servers and the clients).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tree="$(mktemp -d /tmp/quarn-bench-hello-tree-XXXXXX)"
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/src" && for i in $(seq 100); do echo "x $i" > "$tree/src/f$i.txt"; done
"$root/scripts/build" release quarn-mcp >/dev/null
exe="$root/build/release/quarn/mcp/quarn-mcp"
# shellcheck disable=SC2086
python3 "$root/bench/service_hello.py" "$exe" "$tree" ${LEVELS:-1 10 100 500}
# shellcheck disable=SC2086
HOLDER=0 python3 "$root/bench/service_hello.py" "$exe" "$tree" ${LEVELS:-1 10 100 500}
