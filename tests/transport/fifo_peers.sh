# Sourced by the transport shell tests and the tunnel benchmark: programs driven one command line at a time
# through fifos, and loopback ports. The sourcing script provides `dir` (a scratch folder) and the arrays
# `pids` and `fds`, and its own clean-up closes those descriptors and ends those processes.

# start NAME PROGRAM ARGS...: runs PROGRAM with its input and output on fifos; sets NAME_in / NAME_out.
start() {
  local name="$1"; shift
  mkfifo "$dir/$name.in" "$dir/$name.out"
  "$@" <"$dir/$name.in" >"$dir/$name.out" &
  pids+=($!)
  local in out
  exec {in}>"$dir/$name.in"
  exec {out}<"$dir/$name.out"
  fds+=("$in" "$out")
  printf -v "${name}_in" '%s' "$in"
  printf -v "${name}_out" '%s' "$out"
}

# ask NAME COMMAND: sends one command line and prints the one answer line (60 s of silence fail).
ask() {
  local in="${1}_in" out="${1}_out" answer
  echo "$2" >&"${!in}"
  read -r -t 60 -u "${!out}" answer || { echo "FAIL: $1: no answer to $2" >&2; exit 1; }
  echo "$answer"
}

# A loopback TCP port that was free a moment ago.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# wait_listening PORT: returns once 127.0.0.1:PORT accepts a connection (about 20 s without one fail).
wait_listening() {
  for _ in $(seq 1 400); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "FAIL: nothing listens on $1" >&2
  exit 1
}
