#!/usr/bin/env bash
# Calls into the Node-API module beside minimal Node-API modules and plain JavaScript
# (bench/transport_node_calls.mjs), one run.
# Usage: bench/transport_node_vs_js.sh   (builds the modules first; pin cores with taskset if busy)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
./scripts/build release tovanik_transport_node bench_transport_node_baseline_sync bench_transport_node_baseline_async >/dev/null
exec node --expose-gc bench/transport_node_calls.mjs "$root/build/release/transport/node/libtovanik_transport_node.node" \
  "$root/build/release/bench/bench_transport_node_baseline_sync.node" "$root/build/release/bench/bench_transport_node_baseline_async.node"
