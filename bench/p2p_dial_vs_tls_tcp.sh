#!/usr/bin/env bash
# Dial to first byte of the p2p layer (a fresh QUIC connection over 127.0.0.1, one stream, one byte there
# and back) beside the same exchange over TCP with a GnuTLS TLS 1.3 session with the same keys and TLS
# settings, in one run (bench/p2p_dial.cpp). Reports the medians of 5 repetitions, the p2p time until the
# handshake completes, and the ratios p2p / TLS over TCP.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build" release bench_p2p_dial >/dev/null
"$root/build/release/bench/bench_p2p_dial" --benchmark_min_time=1 --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_format=json 2>/dev/null |
  python3 -c '
import json, sys
runs = {b["run_name"].split("/")[0]: b for b in json.load(sys.stdin)["benchmarks"] if b.get("aggregate_name") == "median"}
p2p, tls = runs["BM_P2pDialToFirstByte"], runs["BM_TlsOverTcpDialToFirstByte"]
first, shake, base = p2p["real_time"], p2p["connect_us"], tls["real_time"]
print("TLS 1.3 over TCP, dial to first byte: %.0f us" % base)
print("p2p QUIC, dial to first byte:         %.0f us (handshake alone %.0f us)" % (first, shake))
print("ratio p2p / TLS over TCP: first byte %.2f, handshake alone %.2f" % (first / base, shake / base))
'
