#!/usr/bin/env bash
# MCP session overhead: a fixed script (initialize, tools/list, 1,000 no-op tool calls) piped into the
# session probe (the real session code with no-op bodies) and into the npm SDK's own stdio server exposing
# the same three tools; then 8 clients at once: 8 connections to one probe against 8 SDK server processes.
# Usage (from the repository root, after ./scripts/build release and scripts/setup): bench/mcp_session_vs_sdk.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
probe="$root/build/release/quarn/mcp/server/quarn_mcp_session_probe --quiet"
sdk="$root/bench/mcp_sdk_stdio_server.mjs"
work="$(mktemp -d)"
trap 'kill "${listener:-}" 2>/dev/null || true; rm -rf "$work"' EXIT

python3 - "$work/script.jsonl" <<'PY'
import json, sys
lines = [
    {"jsonrpc": "2.0", "id": 0, "method": "initialize",
     "params": {"protocolVersion": "2025-11-25", "capabilities": {}, "clientInfo": {"name": "bench", "version": "1"}}},
    {"jsonrpc": "2.0", "method": "notifications/initialized"},
    {"jsonrpc": "2.0", "id": 1, "method": "tools/list"},
]
tools = [("find_files", {"query": "main"}), ("grep", {"query": "fn main"}), ("multi_grep", {"patterns": ["main"]})]
for i in range(1000):
    name, args = tools[i % 3]
    lines.append({"jsonrpc": "2.0", "id": 2 + i, "method": "tools/call", "params": {"name": name, "arguments": args}})
with open(sys.argv[1], "w") as f:
    f.write("".join(json.dumps(l, separators=(",", ":")) + "\n" for l in lines))
PY

# Both peers must answer every request before any timing counts.
for peer in "$probe" "node $sdk"; do  # word splitting wanted
  n=$(cat "$work/script.jsonl" | $peer 2>/dev/null | wc -l)
  [ "$n" -eq 1002 ] || { echo "$peer answered $n of 1002 requests" >&2; exit 1; }
done

$probe --listen "$work/probe.sock" 2>/dev/null &
listener=$!
for _ in $(seq 100); do [ -S "$work/probe.sock" ] && break; sleep 0.05; done

hyperfine --warmup 2 --runs 10 --export-markdown "$work/report.md" \
  -n "probe: script" "cat $work/script.jsonl | $probe >/dev/null" \
  -n "sdk: script" "cat $work/script.jsonl | node $sdk >/dev/null" \
  -n "probe: 8 clients, one process" "python3 $root/bench/mcp_clients.py 8 $work/script.jsonl --socket $work/probe.sock" \
  -n "sdk: 8 clients, 8 processes" "python3 $root/bench/mcp_clients.py 8 $work/script.jsonl node $sdk"
cat "$work/report.md"
