#!/usr/bin/env bash
# Calls into the Node-API module beside plain JavaScript (bench/transport_node_calls.mjs), one run.
# Usage: bench/transport_node_vs_js.sh   (builds the module first; pin cores with taskset if busy)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
./scripts/build release tovanik_transport_node >/dev/null
exec node --expose-gc bench/transport_node_calls.mjs "$root/build/release/transport/node/libtovanik_transport_node.node"
