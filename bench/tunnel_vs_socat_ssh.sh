#!/usr/bin/env bash
# The forwarding tunnel (client endpoint B's loopback proxy -> host endpoint A -> target) beside socat
# and `ssh -L` to a loopback sshd, with plain loopback TCP as the ceiling, in one run:
#   - iperf3 throughput (3 s, one stream) through each path;
#   - sockperf TCP ping-pong with 64-byte messages (3 s): one-way p50 latency;
#   - time to a ready tunnel: ours until the 39-byte 200 reply (cold = the proxy dials, warm = the
#     connection is cached), socat until the first echoed byte through a fresh connection.
# Each side of a tunnel runs on its own core (taskset): `ssh -L` on one, sshd on another; our client
# (the proxy) on one, our hosts on another; socat (one process) on a third; the tools on the rest.
# Usage: bench/tunnel_vs_socat_ssh.sh        (prints figures and ratios)
# PERF_OUT=FILE records a perf profile (call graphs) of our tunnel's processes during its iperf3 run.
# Cores: CORE_SOCAT (one core), CORE_SSH and CORE_OURS (two cores each, "client,host"; the tunnels run one
# after the other, so they may share them) and CORE_TOOLS (a list), by default 2, 3,4, 3,4 and 5-7, which
# leaves cores 0 and 1 alone.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# PEER_BIN: another build of the peer program (to compare two versions), else the Release tree's.
if [ -z "${PEER_BIN:-}" ]; then "$root/scripts/build" release tovanik-test-forward-peer >/dev/null; fi
peer_bin="${PEER_BIN:-$root/build/release/tests/transport/tovanik-test-forward-peer}"
for tool in iperf3 sockperf socat ssh /usr/sbin/sshd ssh-keygen taskset python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/setup installs it)" >&2; exit 1; }
done
cores=$(nproc)
[ "$cores" -ge 8 ] || [ -n "${CORE_TOOLS:-}" ] || { echo "needs 8 cores (or CORE_* set)" >&2; exit 1; }
core_socat=${CORE_SOCAT:-2} core_ssh=${CORE_SSH:-3,4} core_ours=${CORE_OURS:-3,4} core_tools=${CORE_TOOLS:-5-7}
core_ssh_client=${core_ssh%%,*} core_ssh_host=${core_ssh##*,}
core_ours_client=${core_ours%%,*} core_ours_host=${core_ours##*,}

dir="$(mktemp -d)"
pids=()
fds=()
cleanup() {
  for fd in "${fds[@]:-}"; do [ -n "$fd" ] && eval "exec $fd>&-" 2>/dev/null || true; done
  for pid in "${pids[@]:-}"; do [ -n "$pid" ] && kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
source "$root/tests/transport/fifo_peers.sh"

# Targets: iperf3, sockperf, an echo server.
iperf_port=$(free_port); sockperf_port=$(free_port); echo_port=$(free_port)
taskset -c "$core_tools" iperf3 -s -B 127.0.0.1 -p "$iperf_port" >/dev/null 2>&1 & pids+=($!)
taskset -c "$core_tools" sockperf server --tcp -i 127.0.0.1 -p "$sockperf_port" >/dev/null 2>&1 & pids+=($!)
socat "TCP-LISTEN:$echo_port,bind=127.0.0.1,fork,reuseaddr" PIPE & pids+=($!)

# socat tunnels.
declare -A via_socat via_ssh via_ours
for t in iperf sockperf echo; do
  port=$(free_port); target_var="${t}_port"
  taskset -c "$core_socat" socat "TCP-LISTEN:$port,bind=127.0.0.1,fork,reuseaddr" "TCP:127.0.0.1:${!target_var}" &
  pids+=($!)
  via_socat[$t]=$port
done

# ssh -L through a loopback sshd with a throwaway key.
ssh_port=$(free_port)
ssh-keygen -q -t ed25519 -N '' -f "$dir/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$dir/user_key"
cp "$dir/user_key.pub" "$dir/authorized_keys"
cat >"$dir/sshd_config" <<CFG
ListenAddress 127.0.0.1
Port $ssh_port
HostKey $dir/host_key
AuthorizedKeysFile $dir/authorized_keys
PermitRootLogin yes
PasswordAuthentication no
StrictModes no
PidFile none
UsePAM no
CFG
mkdir -p /run/sshd
taskset -c "$core_ssh_host" /usr/sbin/sshd -D -f "$dir/sshd_config" & pids+=($!)
wait_listening "$ssh_port"
forwards=()
for t in iperf sockperf echo; do
  port=$(free_port); target_var="${t}_port"
  via_ssh[$t]=$port
  forwards+=(-L "$port:127.0.0.1:${!target_var}")
done
taskset -c "$core_ssh_client" ssh -N -i "$dir/user_key" -p "$ssh_port" -o StrictHostKeyChecking=no \
  -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR "${forwards[@]}" "$(id -un)@127.0.0.1" & pids+=($!)

# Our tunnels: one host per target, one client with a proxy to each (one thread each; the hosts on one
# core, the client on another).
declare -A host_id host_port
ours_pids=()
key=10
for t in iperf sockperf echo; do
  start "a_$t" taskset -c "$core_ours_host" "$peer_bin" $key 1
  ours_pids+=("${pids[-1]}")
  out_var="a_${t}_out"
  read -r -t 30 -u "${!out_var}" _ id port
  host_id[$t]=$id; host_port[$t]=$port
  target_var="${t}_port"
  [ "$(ask "a_$t" "forward 127.0.0.1:${!target_var}")" = ok ]
  key=$((key + 1))
done
start b taskset -c "$core_ours_client" "$peer_bin" 2 1
ours_pids+=("${pids[-1]}")
read -r -t 30 -u "$b_out" _ _ _
for t in iperf sockperf echo; do
  answer=$(ask b "proxy ${host_id[$t]} ${host_port[$t]}")
  via_ours[$t]=${answer#proxy }
done
for t in iperf sockperf echo; do wait_listening "${via_socat[$t]}"; wait_listening "${via_ssh[$t]}"; done

gbps() {  # PORT -> Gbit/s of a 3 s iperf3 run
  taskset -c "$core_tools" iperf3 -c 127.0.0.1 -p "$1" -t 3 -J |
    python3 -c 'import json,sys; e=json.load(sys.stdin)["end"]; print("%.3f" % (e["sum_received"]["bits_per_second"]/1e9))'
}
p50() {  # PORT -> one-way p50 in microseconds (sockperf reports round trip / 2 as latency)
  taskset -c "$core_tools" sockperf ping-pong --tcp -i 127.0.0.1 -p "$1" -m 64 -t 3 2>&1 |
    python3 -c 'import re,sys; t=sys.stdin.read(); m=re.search(r"percentile 50\.000 =\s*([0-9.]+)", t); print(m.group(1) if m else "nan")'
}
load=$(cut -d' ' -f1-3 /proc/loadavg)
echo "load average before: $load (on $cores cores)"

# ROUNDS rounds (default 3), each measuring every path in turn, so that a change in the machine's load
# falls on all of them; each figure is the median of its rounds.
declare -A tput_runs lat_runs
for round in $(seq 1 "${ROUNDS:-3}"); do
  tput_runs[plain]+=" $(gbps "$iperf_port")"; lat_runs[plain]+=" $(p50 "$sockperf_port")"
  for via in socat ssh ours; do
    declare -n ports="via_$via"
    recorder=""
    if [ "$via" = ours ] && [ "$round" = 1 ] && [ -n "${PERF_OUT:-}" ]; then
      perf record -q -g -o "$PERF_OUT" -p "$(IFS=,; echo "${ours_pids[*]}")" -- sleep 3.2 2>/dev/null &
      recorder=$!
    fi
    tput_runs[$via]+=" $(gbps "${ports[iperf]}")"
    [ -z "$recorder" ] || wait "$recorder" || true
    lat_runs[$via]+=" $(p50 "${ports[sockperf]}")"
  done
done
median() { python3 -c 'import statistics,sys; print("%.3f" % statistics.median(map(float, sys.argv[1:])))' "$@"; }
declare -A tput lat
for via in plain socat ssh ours; do
  tput[$via]=$(median ${tput_runs[$via]}); lat[$via]=$(median ${lat_runs[$via]})
done
printf '%-8s %10s %12s   %s\n' path Gbit/s "p50 us" "(each round: Gbit/s | p50 us)"
for via in plain socat ssh ours; do
  printf '%-8s %10s %12s   %s |%s\n' "$via" "${tput[$via]}" "${lat[$via]}" "${tput_runs[$via]}" "${lat_runs[$via]}"
done

# Time to a ready tunnel (python: connect, then the 200 reply for ours, the first echoed byte for socat).
ready_ms() {  # PORT MODE(connect|echo) RUNS -> median ms
  python3 - "$@" <<'PY'
import socket, statistics, sys, time
port, mode, runs = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
times = []
for _ in range(runs):
    began = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", port))
    if mode == "connect":
        s.sendall(b"CONNECT x:1 HTTP/1.1\r\n\r\n")
        want = 39
    else:
        s.sendall(b"x")
        want = 1
    got = b""
    while len(got) < want:
        chunk = s.recv(want - len(got))
        if not chunk:
            break
        got += chunk
    times.append((time.perf_counter() - began) * 1000)
    s.close()
print(f"{statistics.median(times):.3f}")
PY
}
warm=$(ready_ms "${via_ours[echo]}" connect 50)
socat_ready=$(ready_ms "${via_socat[echo]}" echo 50)
cold_runs=()
for i in 1 2 3 4 5; do
  start "cold$i" taskset -c "$core_ours_client" "$peer_bin" $((40 + i)) 1
  out_var="cold${i}_out"
  read -r -t 30 -u "${!out_var}" _ _ _
  answer=$(ask "cold$i" "proxy ${host_id[echo]} ${host_port[echo]}")
  cold_runs+=("$(ready_ms "${answer#proxy }" connect 1)")
done
cold=$(printf '%s\n' "${cold_runs[@]}" | sort -n | sed -n 3p)
echo "ready: ours cold ${cold} ms, warm ${warm} ms; socat ${socat_ready} ms"

python3 - "${tput[plain]}" "${tput[socat]}" "${tput[ssh]}" "${tput[ours]}" "${lat[plain]}" "${lat[socat]}" \
  "${lat[ssh]}" "${lat[ours]}" "$warm" "$socat_ready" "$cold" <<'PY'
import sys
tp, ts, th, to, lp, ls, lh, lo, warm, socat_ready, cold = map(float, sys.argv[1:])
print(f"throughput ratios: ours/ssh -L {to/th:.2f}, ours/socat {to/ts:.2f}, ours/plain {to/tp:.3f}")
print(f"p50 ratios: ours/ssh -L {lo/lh:.2f}, ours/socat {lo/ls:.2f}, ours/plain {lo/lp:.2f}")
print(f"ready ratios: warm/socat {warm/socat_ready:.2f}, cold/socat {cold/socat_ready:.2f}")
PY
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
