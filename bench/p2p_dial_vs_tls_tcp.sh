#!/usr/bin/env bash
# Dial to first byte of the p2p layer (a fresh QUIC connection, one stream, one byte there and back) beside
# the same exchange over TCP with a GnuTLS TLS 1.3 session with the same keys and TLS settings, in one run
# (bench/p2p_dial.cpp): on 127.0.0.1 directly, and through in-process relays that add 20 ms each way.
# Both are timed from the dial to the echoed byte. Reports the medians of 5 repetitions (run in random
# order, so that a change in the machine's load does not fall on one side only), the p2p time until the
# handshake completes, the ratios p2p / TLS over TCP and, for the delayed rows, the times in round trips;
# then the steps of one dial: until the client's handshake returns, until the server's side has taken the
# client's last flight (its handshake returns, or its accept), and until the byte is back; then the
# processor time one dial costs, both sides together (on a loaded machine the steadier figure).
# The process runs on the CPUs in P2P_DIAL_CPUS (default 1,2,3): the server side on the first, the
# client side on the second, the relays on the third.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build" release bench_p2p_dial >/dev/null
echo "load: $(uptime)"
taskset -c "${P2P_DIAL_CPUS:-1,2,3}" "$root/build/release/bench/bench_p2p_dial" --benchmark_min_time=1 \
  --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true --benchmark_format=json 2>/dev/null |
  python3 -c '
import json, sys
runs = {b["run_name"].rsplit("/", 1)[0]: b for b in json.load(sys.stdin)["benchmarks"] if b.get("aggregate_name") == "median"}
print("%-16s %20s %32s %22s %14s" % ("added delay", "TLS 1.3 over TCP", "p2p QUIC (handshake alone)", "ratio p2p / TLS", "round trips"))
for delay in (0, 20):
    p2p, tls = runs["BM_P2pDialToFirstByte/%d" % delay], runs["BM_TlsOverTcpDialToFirstByte/%d" % delay]
    first, shake, base = p2p["real_time"], p2p["connect_us"], tls["real_time"]
    label = "none" if delay == 0 else "%d ms each way" % delay
    trips = "" if delay == 0 else "%.2f / %.2f" % (base / (2e3 * delay), first / (2e3 * delay))
    print("%-16s %17.0f us %17.0f us (%6.0f us) %10.2f (hs %.2f) %14s" % (label, base, first, shake, first / base, shake / base, trips))
print("round trips: TLS over TCP / p2p, dial to first byte")
print("%-16s %36s %36s" % ("steps (us)", "TLS 1.3 over TCP", "p2p QUIC"))
print("%-16s %36s %36s" % ("", "client hs / server hs / byte back", "connect / server accept / byte back"))
for delay in (0, 20):
    p2p, tls = runs["BM_P2pDialToFirstByte/%d" % delay], runs["BM_TlsOverTcpDialToFirstByte/%d" % delay]
    label = "none" if delay == 0 else "%d ms each way" % delay
    step = lambda b: "%8.0f / %8.0f / %8.0f" % (b["connect_us"], b["server_us"], b["real_time"])
    print("%-16s %36s %36s" % (label, step(tls), step(p2p)))
print("%-16s %20s %32s %22s" % ("CPU per dial", "TLS 1.3 over TCP", "p2p QUIC", "ratio p2p / TLS"))
for delay in (0, 20):
    p2p, tls = runs["BM_P2pDialToFirstByte/%d" % delay], runs["BM_TlsOverTcpDialToFirstByte/%d" % delay]
    label = "none" if delay == 0 else "%d ms each way" % delay
    print("%-16s %17.0f us %29.0f us %22.2f" % (label, tls["cpu_us"], p2p["cpu_us"], p2p["cpu_us"] / tls["cpu_us"]))
'
