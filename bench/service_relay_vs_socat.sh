#!/usr/bin/env bash
# The front end's relay and start-up against socat: ping round trips (p50/p99) and pipelined answers per
# second through `quarn-mcp <dir>` vs `socat STDIO UNIX-CONNECT:<sock>` after the same hello, on one warm
# service; hyperfine of the first initialize answer, warm (service running) and cold (stopped before each
# run), beside socat. Both sides are driven by the same Python client, whose start-up is in every timing.
# Usage (from the repository root, after ./scripts/build release): bench/service_relay_vs_socat.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
export QUARN_MCP="$root/build/release/quarn/mcp/quarn-mcp"
drive="python3 $root/bench/service_relay.py"
work="$(mktemp -d)"
sd="$work/sd"
mkdir -p "$work/project/src" && for i in $(seq 100); do echo "x" > "$work/project/src/f$i.txt"; done
trap '"$QUARN_MCP" --service-dir "$sd" --service-stop >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

$drive first - front "$sd" "$work/project"   # starts the service
for kind in front socat; do $drive latency 2000 "$kind" "$sd" "$work/project"; done
for kind in front socat; do $drive throughput 50000 "$kind" "$sd" "$work/project"; done
for kind in front socat; do $drive startup 30 "$kind" "$sd" "$work/project"; done
COLD=1 $drive startup 15 front "$sd" "$work/project"
$drive first - front "$sd" "$work/project"   # a warm service again
hyperfine --warmup 3 --runs 30 -N \
  -n "warm quarn-mcp" "$drive first - front $sd $work/project" \
  -n "socat" "$drive first - socat $sd $work/project"
hyperfine --runs 15 -N --prepare "$QUARN_MCP --service-dir $sd --service-stop" \
  -n "cold quarn-mcp" "$drive first - front $sd $work/project"
