#!/usr/bin/env bash
# End to end through real programs: tovanik-test-forward-peer processes on loopback, hosts A1..A3
# forwarding to python3 -m http.server, a socat echo server and an iperf3 server, and client B with a
# loopback proxy to each. curl, ncat, socat and iperf3 talk to B's proxies.
# Usage: tunnel_e2e_test.sh BUILD_DIR
set -euo pipefail
build="$1"
peer_bin="$build/tests/transport/tovanik-test-forward-peer"
for tool in curl ncat socat iperf3 python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing (scripts/setup installs it)"; exit 0; }
done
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
fail() { echo "FAIL: $*" >&2; exit 1; }

source "$(dirname "$0")/fifo_peers.sh"

# Targets.
mkdir -p "$dir/www"
printf 'hello through the tunnel\n' >"$dir/www/index.html"
http_port=$(free_port)
python3 -m http.server --bind 127.0.0.1 --directory "$dir/www" "$http_port" >/dev/null 2>&1 &
pids+=($!)
echo_port=$(free_port)
socat "TCP-LISTEN:$echo_port,bind=127.0.0.1,fork,reuseaddr" PIPE &
pids+=($!)
late_port=$(free_port)
socat "TCP-LISTEN:$late_port,bind=127.0.0.1,fork,reuseaddr" SYSTEM:'cat; sleep 0.2; printf after-eof' &
pids+=($!)
iperf_port=$(free_port)
iperf3 -s -B 127.0.0.1 -p "$iperf_port" >/dev/null 2>&1 &
pids+=($!)
for p in "$http_port" "$echo_port" "$late_port" "$iperf_port"; do wait_listening "$p"; done

# Hosts and the client.
declare -A host_id host_port proxy_port
key=10
for name in http echo late iperf; do
  start "a_$name" "$peer_bin" $key
  read -r -t 30 -u "$(eval echo \$a_${name}_out)" _ id port || fail "host $name not ready"
  host_id[$name]=$id
  host_port[$name]=$port
  target_var="${name}_port"
  [ "$(ask "a_$name" "forward 127.0.0.1:${!target_var}")" = ok ] || fail "forward $name"
  key=$((key + 1))
done
start b "$peer_bin" 2 4
read -r -t 30 -u "$b_out" _ _ _ || fail "client not ready"
for name in http echo late iperf; do
  answer=$(ask b "proxy ${host_id[$name]} ${host_port[$name]}")
  proxy_port[$name]=${answer#proxy }
done

# curl through CONNECT.
page=$(curl -sS --max-time 30 -p -x "http://127.0.0.1:${proxy_port[http]}" http://x:1/) || fail "curl"
[ "$page" = "hello through the tunnel" ] || fail "curl got: $page"
echo "ok: curl through the proxy"

# Raw bytes through ncat: what is sent, what comes back (files, so every byte counts).
reply_ok=$'HTTP/1.1 200 Connection Established\r\n\r\n'
reply_400=$'HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n'
reply_502=$'HTTP/1.1 502 Bad Gateway\r\ncontent-length: 0\r\nconnection: close\r\n\r\n'
bare_lf_long="CONNECT x:1 HTTP/1.1"$'\n'"$(head -c 8300 /dev/zero | tr '\0' h)"$'\n\n'
check() {
  local label="$1" send="$2" want="$3" port="${4:-${proxy_port[echo]}}"
  printf '%s' "$send" >"$dir/send"
  printf '%s' "$want" >"$dir/want"
  timeout 30 ncat 127.0.0.1 "$port" <"$dir/send" >"$dir/got" || fail "$label: ncat failed"
  cmp -s "$dir/got" "$dir/want" || fail "$label: got $(od -c "$dir/got" | head -3)"
}
check "CONNECT with bytes after the header" $'CONNECT x:443 HTTP/1.1\r\nHost: x\r\n\r\nabc' "${reply_ok}abc"
check "version too short" $'CONNECT x:1 HTTP/2\r\n\r\n' "$reply_400"
check "two spaces" $'CONNECT  x:1 HTTP/1.1\r\n\r\n' "$reply_400"
check "no version" $'CONNECT x:1\r\n\r\n' "$reply_400"
check "a fourth part" $'CONNECT x:1 HTTP/1.1 y\r\n\r\n' "$reply_400"
check "lower case is raw" $'connect x:1 HTTP/1.1\r\n\r\n' $'connect x:1 HTTP/1.1\r\n\r\n'
check "GET is raw" $'GET / HTTP/1.1\r\n\r\n' $'GET / HTTP/1.1\r\n\r\n'
check "bare LF past 8192 bytes" "$bare_lf_long" "$reply_400"
check "bare LF ended early is raw" $'CONNECT x:1 HTTP/1.1\nA: b\n\n' $'CONNECT x:1 HTTP/1.1\nA: b\n\n'
check "four bytes then the end" "CONN" "CONN"
check "connect and close" "" ""
echo "ok: request forms through ncat"

# Half-close: our side ends first, the target still answers after that.
got=$(printf 'hello' | timeout 30 socat -t 10 - "TCP:127.0.0.1:${proxy_port[late]},shut-down")
[ "$got" = "helloafter-eof" ] || fail "half-close: got $got"
echo "ok: half-close through socat"

# iperf3 through a raw tunnel: one way, reversed, and 8 streams on one connection. iperf3's receiver
# stops counting at the sender's test-end message, so in the forward direction the bytes still in
# buffers are not counted (plain loopback TCP shows the same gap, and with 8 streams the client's
# socket buffers can hold all of -n): forward runs are timed and must deliver; reversed runs send a
# fixed count that the counting side reads to the end, and the counts must be equal.
for args in "-t 2" "-n 16M -R" "-t 2 -P 8" "-n 16M -P 8 -R"; do
  json=$(timeout 120 iperf3 -c 127.0.0.1 -p "${proxy_port[iperf]}" $args -J) || fail "iperf3 $args"
  python3 - "$args" <<PY || fail "iperf3 $args: counts"
import json, sys
end = json.loads('''$json''')["end"]
sent, received = end["sum_sent"]["bytes"], end["sum_received"]["bytes"]
rate = end["sum_received"]["bits_per_second"] / 1e9
print(f"ok: iperf3 {sys.argv[1] or 'plain'}: sent {sent} received {received}, {rate:.2f} Gbit/s")
exact = "-R" in sys.argv[1]
sys.exit(0 if 0 < received <= sent and (received == sent == 16 << 20 or not exact) else 1)
PY
done

# The host closes: a CONNECT gets the 502 and an orderly close, a raw tunnel a reset. The dials fail
# at once: the host's UDP port answers with ICMP "port unreachable".
[ "$(ask a_http close)" = closed ] || fail "closing host A"
# B learns of the close from the host's close frame; until then its cached connection looks open.
for _ in $(seq 1 200); do [ "$(ask b "route ${host_id[http]}")" = none ] && break; sleep 0.05; done
printf '%s' $'CONNECT x:1 HTTP/1.1\r\n\r\n' >"$dir/connect"
printf '%s' $'GET / HTTP/1.1\r\n\r\n' >"$dir/get"
rc502=0
timeout 60 ncat 127.0.0.1 "${proxy_port[http]}" <"$dir/connect" >"$dir/got502" || rc502=$?
timeout 60 ncat 127.0.0.1 "${proxy_port[http]}" <"$dir/get" >"$dir/gotraw" 2>"$dir/errraw" || true
printf '%s' "$reply_502" >"$dir/want502"
cmp -s "$dir/got502" "$dir/want502" || fail "closed host: CONNECT got $(od -c "$dir/got502" | head -3)"
[ "$rc502" = 0 ] || fail "closed host: CONNECT did not end in an orderly close"
[ ! -s "$dir/gotraw" ] || fail "closed host: raw tunnel got bytes"
grep -qi "reset" "$dir/errraw" || fail "closed host: raw tunnel was not reset: $(cat "$dir/errraw")"
echo "ok: closed host gives 502 and a reset"
