#!/usr/bin/env bash
# The grep and multi_grep tools on a warm index against `rg -n` on the same kernel tree, in one hyperfine
# run. Tree and stand-in service as in bench/find_files_vs_fd.sh (bench_find_files serve, one small client
# process per call, one cursor store across calls as in a session). Calls ask for the plain content layout
# (context 0, up to 200 matches a page), the layout closest to rg's lines.
# Before measuring, every query's matched lines (path:line) are checked equal to rg's, all pages joined; the
# common word's first page is checked to be a subset of rg's lines and is timed against `rg | head -n 100`.
# Then the answer bytes: ours (content layout and the default layout) beside rg's output.
# CPUS picks the cores for both sides (default 0-3); RUNS the hyperfine runs (default 20).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tree="${TREE:-/tmp/quarn-bench-linux}"
cpus="${CPUS:-0-3}"
[ -d "$tree/.git" ] || { echo "run bench/find_files_vs_fd.sh first to prepare $tree" >&2; exit 1; }
"$root/scripts/build" release bench_find_files bench_find_files_client >/dev/null
bin="$root/build/release/bench/bench_find_files"
client="$root/build/release/bench/bench_find_files_client"
sock="$(mktemp -u /tmp/quarn-bench-grep-XXXXXX.sock)"
out="$(mktemp)"
taskset -c "$cpus" "$bin" serve "$sock" "$tree" >"$out" &
server=$!
trap 'kill "$server" 2>/dev/null || true; rm -f "$sock" "$out"' EXIT
for _ in $(seq 1800); do grep -q '^ready' "$out" && break; sleep 0.1; done
grep '^ready' "$out"
cd "$tree"

names=(rare_literal rare_literal2 path_literal regex multi_3 common_word)
calls=('{"tool":"grep","arguments":{"query":"kallsyms_on_each_symbol","mode":"literal","context":0,"maxResults":200}}'
       '{"tool":"grep","arguments":{"query":"sched_clock_register","mode":"literal","context":0,"maxResults":200}}'
       '{"tool":"grep","arguments":{"query":"spin_lock_irqsave","mode":"literal","path":"drivers/net/ethernet/intel","context":0,"maxResults":200}}'
       '{"tool":"grep","arguments":{"query":"kmalloc_array\\(.*GFP_ATOMIC","mode":"regex","context":0,"maxResults":200}}'
       '{"tool":"multi_grep","arguments":{"patterns":["kallsyms_on_each_symbol","sched_clock_register","copy_mc_to_kernel"],"context":0,"maxResults":200}}'
       '{"tool":"grep","arguments":{"query":"return","mode":"literal","context":0}}')
rgs=("rg -n --no-config -F -e kallsyms_on_each_symbol"
     "rg -n --no-config -F -e sched_clock_register"
     "rg -n --no-config -F -e spin_lock_irqsave drivers/net/ethernet/intel"
     "rg -n --no-config -e 'kmalloc_array\\(.*GFP_ATOMIC'"
     "rg -n --no-config -F -e kallsyms_on_each_symbol -e sched_clock_register -e copy_mc_to_kernel"
     "rg -n --no-config -F -e return | head -n 100")
# What each answer's match lines must contain (the body lines of a definition may hold matches too).
texts=('kallsyms_on_each_symbol' 'sched_clock_register' 'spin_lock_irqsave' 'kmalloc_array\(.*GFP_ATOMIC'
       'kallsyms_on_each_symbol|sched_clock_register|copy_mc_to_kernel' 'return')

# path:line of every match of every page of one call (following the cursors).
our_lines() {  # call, pattern, all_pages
  python3 - "$client" "$sock" "$1" "$2" "$3" <<'PY'
import json, re, subprocess, sys
client, sock, call, pattern, all_pages = sys.argv[1:]
req = json.loads(call)
pat = re.compile(pattern)
seen = set()
while True:
    text = subprocess.run([client, sock, json.dumps(req)], capture_output=True, text=True, check=True).stdout
    cursor = None
    path = None
    for line in text.split("\n"):
        m = re.match(r"^ (\d+): ", line)
        b = re.match(r"^  (\d+)\| (.*)$", line)
        if line.startswith("cursor: "):
            cursor = line[8:]
        elif m:
            seen.add(f"{path}:{m.group(1)}")
        elif b:
            if pat.search(b.group(2)):
                seen.add(f"{path}:{b.group(1)}")
        elif line and not line.startswith(" "):
            path = line
    if not cursor or all_pages != "1":
        break
    req["arguments"]["cursor"] = cursor
for s in sorted(seen):
    print(s)
PY
}

for i in "${!names[@]}"; do
  if [ "${names[$i]}" = common_word ]; then
    ours="$(our_lines "${calls[$i]}" "${texts[$i]}" 0)"
    theirs="$(rg -n --no-config -F -e return | cut -d: -f1,2 | sort)"
    extra="$(comm -23 <(echo "$ours") <(echo "$theirs") | wc -l)"
    [ "$extra" = 0 ] || { echo "${names[$i]}: $extra lines that rg does not match" >&2; exit 1; }
    echo "${names[$i]}: first page $(echo "$ours" | wc -l) lines, all among rg's $(echo "$theirs" | wc -l)"
  else
    ours="$(our_lines "${calls[$i]}" "${texts[$i]}" 1)"
    theirs="$(eval "${rgs[$i]}" | cut -d: -f1,2 | sort)"
    if [ "$ours" != "$theirs" ]; then
      echo "${names[$i]}: matched lines differ (ours <, rg >)" >&2
      diff <(echo "$ours") <(echo "$theirs") | head >&2
      exit 1
    fi
    echo "${names[$i]}: $(echo "$ours" | wc -l) matched lines, equal to rg's"
  fi
  default_call="$(echo "${calls[$i]}" | sed 's/,"context":0//; s/,"maxResults":200//')"
  echo "  answer bytes: $("$client" "$sock" "${calls[$i]}" | head -c -1 | wc -c) (content layout)," \
       "$("$client" "$sock" "$default_call" | head -c -1 | wc -c) (default layout);" \
       "rg: $(eval "${rgs[$i]}" | wc -c)"
done

args=()
for i in "${!names[@]}"; do
  args+=(-n "ours ${names[$i]}" "$client $sock '${calls[$i]}'" -n "rg ${names[$i]}" "${rgs[$i]}")
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); cores: $cpus"
json="$(mktemp)"
taskset -c "$cpus" hyperfine --warmup 3 --runs "${RUNS:-20}" --export-json "$json" "${args[@]}" >/dev/null
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
print(f"{'query':<16}{'ours ms (median)':>18}{'rg ms (median)':>16}{'rg / ours':>11}")
for name in [c[5:] for c in r if c.startswith("ours ")]:
    o, t = r["ours " + name]["median"] * 1000, r["rg " + name]["median"] * 1000
    print(f"{name:<16}{o:>18.1f}{t:>16.1f}{t / o:>11.2f}")
PY
rm -f "$json"
