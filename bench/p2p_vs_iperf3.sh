#!/usr/bin/env bash
# Stream throughput of the p2p layer (two processes, one QUIC stream, the same number of bytes each way
# at once), directly over 127.0.0.1 and relay-only through tovanik-test-relay, beside iperf3 over plain
# TCP on loopback in both directions at once (--bidir), in one run. Reports Gbit/s (both directions
# summed) and the ratio to iperf3. The p2p time is the peers' own (two_process_test.sh): their pattern,
# receive buffer and digests lie outside it. Pin the run with taskset if wanted, e.g.
# `taskset -c 2-5 bench/p2p_vs_iperf3.sh` (iperf3 and the peers inherit the mask).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bytes="${BYTES:-268435456}"
"$root/scripts/build" release tovanik-test-peer tovanik-test-relay >/dev/null
command -v iperf3 >/dev/null || { echo "iperf3 is missing (scripts/setup installs it)" >&2; exit 1; }

port=$((20000 + RANDOM % 20000))
iperf3 -s -1 -p "$port" >/dev/null 2>&1 &
server=$!
sleep 0.3  # iperf3 -s has no readiness signal
tcp_bps=$(iperf3 -c 127.0.0.1 -p "$port" -n "$bytes" --bidir -J |
  python3 -c 'import json,sys; e=json.load(sys.stdin)["end"]; print(e["sum_received"]["bits_per_second"]+e["sum_received_bidir_reverse"]["bits_per_second"])')
wait "$server" || true

out="$(bash "$root/tests/transport/two_process_test.sh" "$root/build/release" "$bytes")"
gbps() { python3 -c "print(f'{$1/1e9:.2f}')"; }
echo "iperf3 TCP --bidir: $(gbps "$tcp_bps") Gbit/s"
while read -r _ label _ _ _ _ _ _ ms _; do
  bps=$(python3 -c "print(2*$bytes*8/($ms/1000))")
  ratio=$(python3 -c "print(f'{$bps/$tcp_bps:.3f}')")
  echo "p2p $label: $(gbps "$bps") Gbit/s, ratio to iperf3 TCP $ratio"
done <<<"$out"
