#!/usr/bin/env bash
# Cold build of the test targets with and without the build-time measures, side by side on two core pairs.
# "before": no precompiled header, test sources at the build's -O3, one unit per source, the default linker;
# "after": the defaults. Both trees have the same test binaries (a library's tests in one, its concurrency tests
# in another), so "before" compiles every test source on its own but links no more binaries. The static libraries come from ccache first; then the test targets' own compiles and links
# run with ccache off, `taskset -c 0,1` against `taskset -c 2,3` (a 2-core machine each; BEFORE_CPUS and
# AFTER_CPUS choose other cores; AFTER_FLAGS adds CMake options to the "after" tree).
# Usage: bench/test_build_time.sh [every-nth-test-target, default 1 = all] [work dir, default /tmp/test-build-time]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
nth="${1:-1}"
work="${2:-/tmp/test-build-time}"
mkdir -p "$work"
declare -A flags=(
  [before]="-DQUARN_TEST_PCH=OFF -DQUARN_TEST_RELEASE_OPT= -DQUARN_TEST_UNITY=OFF -DQUARN_LINKER=default"
  [after]="${AFTER_FLAGS:-}"
)
for kind in before after; do
  # shellcheck disable=SC2086
  cmake -S "$root" -B "$work/$kind" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARN_WERROR=OFF ${flags[$kind]} >/dev/null
done
mapfile -t all < <(ctest --test-dir "$work/after" --show-only=json-v1 |
  python3 -c 'import json, sys; print("\n".join(sorted(t["name"] for t in json.load(sys.stdin)["tests"])))')
mapfile -t known < <(ninja -C "$work/after" -t targets all | sed -n 's/^\([^/:]*\): .*/\1/p' | sort -u)
mapfile -t all < <(comm -12 <(printf '%s\n' "${all[@]}") <(printf '%s\n' "${known[@]}"))  # tests that are targets
targets=()
for i in "${!all[@]}"; do (( i % nth == 0 )) && targets+=("${all[$i]}"); done
echo "${#targets[@]} of ${#all[@]} test targets"
for kind in before after; do
  # The libraries (every static library of the tree) from ccache; the test targets' own outputs are not built.
  mapfile -t libs < <(ninja -C "$work/$kind" -t targets all | sed -n 's/^\([^:]*\.a\): .*/\1/p')
  ninja -C "$work/$kind" "${libs[@]}" >/dev/null
  find "$work/$kind" \( -path '*_test.dir/*' -o -path '*_probe.dir/*' -o -path '*quarn_test_pch.dir/*' \) \
    \( -name '*.o' -o -name '*.gch' \) -delete
  for t in "${targets[@]}"; do find "$work/$kind" -name "$t" -type f -delete; done
done
run() { # kind cpus
  CCACHE_DISABLE=1 /usr/bin/time -f "$1: %e s wall, %U s user, %S s sys" \
    taskset -c "$2" ninja -C "$work/$1" -j2 "${targets[@]}" >"$work/$1.log" 2>"$work/$1.time"
}
run before "${BEFORE_CPUS:-0,1}" & run after "${AFTER_CPUS:-2,3}" & wait
cat "$work/before.time" "$work/after.time"
python3 - "$work" <<'PY'
import re, sys
t = {k: open(f"{sys.argv[1]}/{k}.time").read() for k in ("before", "after")}
cpu = {k: sum(map(float, re.findall(r"([\d.]+) s (?:user|sys)", v))) for k, v in t.items()}
wall = {k: float(re.search(r"([\d.]+) s wall", v).group(1)) for k, v in t.items()}
print(f"CPU {cpu['before']:.0f} s -> {cpu['after']:.0f} s: {cpu['before'] / cpu['after']:.2f}x; "
      f"wall {wall['before']:.0f} s -> {wall['after']:.0f} s: {wall['before'] / wall['after']:.2f}x")
PY
