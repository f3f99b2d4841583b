#!/usr/bin/env bash
# Two tovanik-test-peer processes exchange 64 MiB each way on one stream and compare SHA-256 digests:
# directly over 127.0.0.1, then relay-only through tovanik-test-relay.
# Usage: two_process_test.sh BUILD_DIR [BYTES]   (prints "ok: LABEL BYTES bytes each way, route R, MS ms")
# MS is the longer of the two peers' own times for the exchange: both make their pattern and receive buffer
# before it starts and their digests after it ends, so it is the transport's time, not the peers' chores.
set -euo pipefail
build="$1"
bytes="${2:-67108864}"
peer_bin="$build/tests/transport/tovanik-test-peer"
relay_bin="$build/tests/transport/tovanik-test-relay"
dir="$(mktemp -d)"
pids=()
cleanup() {
  for fd in "${fds[@]:-}"; do [ -n "$fd" ] && eval "exec $fd>&-" 2>/dev/null || true; done
  for pid in "${pids[@]:-}"; do [ -n "$pid" ] && wait "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}
fds=()
trap cleanup EXIT

source "$(dirname "$0")/fifo_peers.sh"

fail() { echo "FAIL: $*" >&2; exit 1; }

# exchange ARGS_A ARGS_B DIAL_KIND: binds two peers, A accepts, B dials A, digests must agree.
exchange() {
  local label="$1" args="$2" use="$3"
  start "a_$label" "$peer_bin" $args
  start "b_$label" "$peer_bin" $args
  local a_in="a_${label}_in" a_out="a_${label}_out" b_in="b_${label}_in" b_out="b_${label}_out"
  local ready_a ready_b
  read -r -t 30 -u "${!a_out}" ready_a || fail "$label: peer A not ready"
  read -r -t 30 -u "${!b_out}" ready_b || fail "$label: peer B not ready"
  read -r _ id direct relay <<<"$ready_a"
  if [ "$use" = direct ]; then relay=-; else direct=-; fi
  [ "$use" = relay ] && [ "$relay" = - ] && fail "$label: peer A has no relay"
  local prepared_a prepared_b
  echo "prepare $bytes 1" >&"${!a_in}"
  echo "prepare $bytes 2" >&"${!b_in}"
  read -r -t 60 -u "${!a_out}" prepared_a || fail "$label: peer A did not prepare"
  read -r -t 60 -u "${!b_out}" prepared_b || fail "$label: peer B did not prepare"
  [ "$prepared_a" = "prepared $bytes" ] || fail "$label: A: $prepared_a"
  [ "$prepared_b" = "prepared $bytes" ] || fail "$label: B: $prepared_b"
  echo "accept $bytes 1" >&"${!a_in}"
  echo "dial $id $direct $relay $bytes 2" >&"${!b_in}"
  local result_a result_b
  read -r -t 240 -u "${!a_out}" result_a || fail "$label: no answer from A"
  read -r -t 240 -u "${!b_out}" result_b || fail "$label: no answer from B"
  read -r state_a route_a sent_a got_a n_a ms_a <<<"$result_a"
  read -r state_b route_b sent_b got_b n_b ms_b <<<"$result_b"
  [ "$state_a" = done ] || fail "$label: A: $result_a"
  [ "$state_b" = done ] || fail "$label: B: $result_b"
  [ "$n_a" = "$bytes" ] && [ "$n_b" = "$bytes" ] || fail "$label: byte counts $n_a $n_b"
  [ "$got_a" = "$sent_b" ] || fail "$label: A received other bytes than B sent"
  [ "$got_b" = "$sent_a" ] || fail "$label: B received other bytes than A sent"
  [ "$route_b" = "$use" ] || fail "$label: route $route_b, expected $use"
  local ms=$(( ms_a > ms_b ? ms_a : ms_b ))
  echo "ok: $label $bytes bytes each way, route $route_b, $ms ms"
}

exchange direct "" direct

start relay "$relay_bin"
read -r -t 10 -u "$relay_out" relay_url || fail "relay printed no URL"
exchange relayonly "--relay $relay_url --relay-only" relay
