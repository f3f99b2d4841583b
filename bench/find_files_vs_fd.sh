#!/usr/bin/env bash
# find_files on a warm index against fdfind listing the same files, in one hyperfine run. Tree: the kernel
# source of Debian's linux-source package in a scratch repository (prepared by bench/kernel_tree.sh).
# The index lives in a stand-in server (bench_find_files serve) and each measured command is one small
# client process (bench_find_files_client) sending one call; fdfind lists the same set (checked equal
# first). Three queries: a glob (*.rst), a regex under drivers/net, a rare name. CPUS picks the cores for
# both sides (default: all).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tree="${TREE:-/tmp/quarn-bench-linux}"
cpus="${CPUS:-0-$(($(nproc) - 1))}"
source "$root/bench/kernel_tree.sh"
kernel_repo "$tree"
"$root/scripts/build" release bench_find_files bench_find_files_client >/dev/null
bin="$root/build/release/bench/bench_find_files"
client="$root/build/release/bench/bench_find_files_client"
sock="$(mktemp -u /tmp/quarn-bench-find-XXXXXX.sock)"
out="$(mktemp)"
taskset -c "$cpus" "$bin" serve "$sock" "$tree" >"$out" &
server=$!
trap 'kill "$server" 2>/dev/null || true; rm -f "$sock" "$out"' EXIT
for _ in $(seq 600); do grep -q '^ready' "$out" && break; sleep 0.1; done
grep '^ready' "$out"

names=(glob regex rare)
calls=('{"query":"*.rst","mode":"glob","maxResults":10000}'
       '{"query":"phy[^/]*\\.c$","mode":"regex","path":"drivers/net","maxResults":10000}'
       '{"query":"kallsyms","maxResults":10000}')
fds=("fdfind --type f -g '*.rst'"
     "fdfind --type f 'phy.*\\.c$' drivers/net"
     "fdfind --type f -p -i kallsyms")
for i in "${!names[@]}"; do
  ours="$(cd "$tree" && "$client" "$sock" "${calls[$i]}" | grep -v '^[0-9]*/[0-9]* paths$' | sort)"
  theirs="$(cd "$tree" && eval "${fds[$i]}" | sed 's|^\./||' | sort)"
  if [ "$ours" != "$theirs" ]; then
    echo "${names[$i]}: sets differ" >&2
    diff <(echo "$ours") <(echo "$theirs") | head >&2
    exit 1
  fi
  page20="${calls[$i]/,\"maxResults\":10000/}"
  echo "${names[$i]}: $(echo "$ours" | wc -l) files; answer bytes: $("$client" "$sock" "$page20" | head -c -1 | wc -c) (page 20), $("$client" "$sock" "${calls[$i]}" | head -c -1 | wc -c) (page 10,000)"
done
cd "$tree"
taskset -c "$cpus" hyperfine -N --warmup 3 --runs "${RUNS:-30}" \
  -n "find_files ${names[0]}" "$client $sock '${calls[0]}'" -n "fdfind ${names[0]}" "${fds[0]}" \
  -n "find_files ${names[1]}" "$client $sock '${calls[1]}'" -n "fdfind ${names[1]}" "${fds[1]}" \
  -n "find_files ${names[2]}" "$client $sock '${calls[2]}'" -n "fdfind ${names[2]}" "${fds[2]}"
