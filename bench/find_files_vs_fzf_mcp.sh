#!/usr/bin/env bash
# find_files through the real quarn-mcp (front end, relay, shared service; one persistent MCP session, the
# index warm) beside `fzf --filter` reading the tree's path list (process start and reading included) and
# bench_search_files (the engine alone, in process, on the same paths), all pinned to the same cores in one
# run. Fuzzy queries with typos, a plain one, a glob that matches nothing and the floor of a call. Prints
# the median ms of each side per query and the ratios service / engine and fzf / service.
# Environment: TREE (default /tmp/quarn-bench-linux), CPUS (default 0-3), RUNS (default 7).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tree="${TREE:-/tmp/quarn-bench-linux}"
cpus="${CPUS:-0-3}"
runs="${RUNS:-7}"
threads=$(( $(taskset -c "$cpus" nproc) ))
[ -f "$root/build/release/build.ninja" ] || cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build/release" -j3 --target quarn-mcp bench_search_files >/dev/null
exe="$root/build/release/quarn/mcp/quarn-mcp"
engine="$root/build/release/bench/bench_search_files"
work="$(mktemp -d /tmp/quarn-bench-ffmcp-XXXXXX)"
export HOME="$work/home" XDG_STATE_HOME="$work/state" QUARN_MCP_SERVICE_DIR="$work/sd"
mkdir -p "$HOME"
trap '"$exe" --service-stop >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
list="$work/paths.txt"
(cd "$tree" && git ls-files) > "$list"

queries=(kmallco ext4_inode drvnetethintel shced/core.c kmalloc)
args=()
for q in "${queries[@]}"; do args+=("$q={\"query\":\"$q\"}"); done
args+=('glob-none={"query":"*.nomatch","mode":"glob"}')
# The floor of one call (front end, relay, service, session): a regex query longer than any path, which
# the body answers without a pass over the files.
args+=("floor={\"query\":\"$(printf 'a%.0s' $(seq 1100))\",\"mode\":\"regex\"}")

echo "uptime: $(uptime)"
echo "paths: $(wc -l < "$list"), cpus $cpus ($threads threads), runs $runs"
taskset -c "$cpus" python3 "$root/bench/find_files_mcp_client.py" "$exe" "$tree" "$runs" "${args[@]}" > "$work/mcp.tsv"
head -1 "$work/mcp.tsv"
taskset -c "$cpus" "$engine" --threads "$threads" --runs "$runs" "$list" "${queries[@]}" > "$work/engine.tsv" 2>/dev/null

median_ms() {
  hyperfine -i --warmup 2 --runs "$runs" --export-json "$work/h.json" "$1" >/dev/null 2>&1
  python3 -c 'import json,sys; print("%.3f" % (json.load(open(sys.argv[1]))["results"][0]["median"] * 1000))' "$work/h.json"
}

printf '%-16s %10s %10s %10s %10s %10s  %s\n' query service_ms engine_ms fzf_ms svc/eng fzf/svc "answer head"
while IFS=$'\t' read -r name svc _min head; do
  case "$name" in index:*) continue ;; esac
  eng="$(awk -F'\t' -v q="$name" '$1 == q { print $4 }' "$work/engine.tsv")"
  fzf="-"
  if [ -n "$eng" ]; then fzf="$(median_ms "taskset -c $cpus sh -c 'GOMAXPROCS=$threads fzf --filter \"$name\" < $list > /dev/null'")"; fi
  python3 - "$name" "$svc" "${eng:--}" "$fzf" "$head" <<'PY'
import sys
name, svc, eng, fzf, head = sys.argv[1:]
svc = float(svc)
ratio = lambda a, b: "-" if a == "-" else "%.1fx" % (float(a) / b if b else 0)
se = "-" if eng == "-" else "%.2fx" % (svc / float(eng))
fs = "-" if fzf == "-" else "%.1fx" % (float(fzf) / svc)
print("%-16s %10.2f %10s %10s %10s %10s  %s" % (name, svc, eng, fzf, se, fs, head))
PY
done < "$work/mcp.tsv"
echo "uptime: $(uptime)"
