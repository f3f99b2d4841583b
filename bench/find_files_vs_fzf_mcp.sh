#!/usr/bin/env bash
# find_files through the real quarn-mcp (front end, relay, shared service; one persistent MCP session, the
# index warm) beside `fzf --filter` reading the tree's path list (process start and reading included) and
# bench_search_files (the engine alone, in process, on the same paths), all pinned to the same cores in one
# run. Fuzzy queries with typos, a plain one, a glob that matches nothing and the floor of a call. Prints
# the median ms of each side per query and the ratios service / engine and fzf / service.
# Each query's three sides are measured one right after the other, and the whole set ROUNDS times; the
# figures are medians over the rounds of each side's median (the engine: its mean) of RUNS calls.
# Environment: TREE (default /tmp/quarn-bench-linux), CPUS (default 0-3), RUNS (default 7), ROUNDS (default 3).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tree="${TREE:-/tmp/quarn-bench-linux}"
cpus="${CPUS:-0-3}"
runs="${RUNS:-7}"
rounds="${ROUNDS:-3}"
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
echo "paths: $(wc -l < "$list"), cpus $cpus ($threads threads), runs $runs, rounds $rounds"
taskset -c "$cpus" python3 "$root/bench/find_files_mcp_client.py" "$exe" "$tree" "$runs" --rounds "$rounds" \
  --compare "$list" "$engine" "$threads" "${args[@]}" > "$work/rows.tsv"
head -1 "$work/rows.tsv"
# Per query: the median over rounds of each side's figure, and the ratios of those.
python3 - "$work/rows.tsv" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    f = line.rstrip('\n').split('\t')
    if len(f) < 7:
        continue
    rows.setdefault(f[0], []).append(f)
print('%-16s %10s %8s %10s %10s %9s %9s  %s' % ('query', 'service_ms', 'svc_min', 'engine_ms', 'fzf_ms', 'svc/eng',
      'fzf/svc', 'answer head'))
for name, rs in rows.items():
    med = lambda k: statistics.median(float(r[k]) for r in rs) if rs[0][k] != '-' else None
    svc, eng, fzf = med(2), med(3), med(4)
    print('%-16s %10.2f %8.2f %10s %10s %9s %9s  %s' % (name, svc, min(float(r[6]) for r in rs),
          '-' if eng is None else '%.2f' % eng,
          '-' if fzf is None else '%.2f' % fzf, '-' if eng is None else '%.2fx' % (svc / eng),
          '-' if fzf is None else '%.1fx' % (fzf / svc), rs[0][5]))
PY
echo "uptime: $(uptime)"
