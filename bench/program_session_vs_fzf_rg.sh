#!/usr/bin/env bash
# SearchFiles and Grep on a warm program session of the real service, beside `fdfind | fzf --filter` and
# `rg -F` over the same generated tree of 100,000 files (1,000 directories of 100 files, a few lines each,
# one file in 50 holding the needle). One run prints p50/p99 of each side and the ratios. RUNS (default 100)
# requests or processes per side; CPUS picks the cores for both sides (default: all).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tree="${TREE:-/tmp/quarn-bench-100k}"
cpus="${CPUS:-0-$(($(nproc) - 1))}"
if [ ! -f "$tree/.complete" ]; then
  rm -rf "$tree"
  python3 - "$tree" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(1000):
    sub = os.path.join(root, f"pkg{d // 100:02d}", f"mod{d:04d}")
    os.makedirs(sub, exist_ok=True)
    for f in range(100):
        n = d * 100 + f
        with open(os.path.join(sub, f"file_{n:06d}.txt"), "w") as out:
            out.write(f"line one of {n}\nsome text here\n")
            if n % 50 == 0:
                out.write("the quokkaneedle lives here\n")
open(os.path.join(root, ".complete"), "w").close()
PY
fi
"$root/scripts/build" release quarn-mcp >/dev/null
export NODE_PATH="$root/tests/e2e/node_modules"
cp "$root/bench/program_session_latency.mjs" "$root/tests/e2e/.bench_program_session_latency.mjs"
trap 'rm -f "$root/tests/e2e/.bench_program_session_latency.mjs"' EXIT
taskset -c "$cpus" node "$root/tests/e2e/.bench_program_session_latency.mjs" \
  "$root/build/release/quarn/mcp/quarn-mcp" "$tree" "file_04217" "quokkaneedle" "${RUNS:-100}"
