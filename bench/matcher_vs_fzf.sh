#!/usr/bin/env bash
# The fuzzy matcher filtering a list of real paths the way the file search does (bench_matcher_filter: typo
# budget from the query length, best 100 with scores) against `fzf --filter` on the same list, with the same
# number of threads (GOMAXPROCS for fzf), warm cache. For each query without typos it first checks that every
# line fzf finds is found too, then prints hyperfine's comparison (-i: fzf exits with 1 when it finds nothing).
#
# List: every file under /usr plus the Debian kernel source tree under five project-like prefixes (about
# 530,000 paths), built once into $LIST. Environment: LIST, THREADS, RUNS, BIN (a built bench_matcher_filter).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
threads="${THREADS:-$(nproc)}"
source "$root/bench/path_list.sh"
echo "list: $list, $(wc -l < "$list") paths, threads: $threads"

if [ -z "${BIN:-}" ]; then
  "$root/scripts/build" release bench_matcher_filter >/dev/null
  BIN="$root/build/release/bench/bench_matcher_filter"
fi

# 2 to 24 bytes; the second group holds typos (left-out, swapped or wrong letters).
exact_queries=(mm kconfig sched.h drvnetether include/linux/sched.h arch/x86/kernel/cpu/mce Documentation/networking)
typo_queries=(kconifg shced.h includ/linx/sched.h arch/x68/kernel/cpu/mec Documentaion/netwroking)

for q in "${exact_queries[@]}"; do
  missing="$(LC_ALL=C comm -23 <(fzf --filter "$q" < "$list" | LC_ALL=C sort) \
                               <("$BIN" --all --threads "$threads" "$list" "$q" | cut -f2- | LC_ALL=C sort) | wc -l)"
  echo "completeness '$q': lines fzf finds that the matcher misses: $missing"
  [ "$missing" = 0 ] || exit 1
done

for q in "${exact_queries[@]}" "${typo_queries[@]}"; do
  echo "== query '$q' (${#q} bytes): fzf finds $(fzf --filter "$q" < "$list" | wc -l)," \
       "the matcher $("$BIN" --count --threads "$threads" "$list" "$q")"
  hyperfine -i --warmup 2 --runs "${RUNS:-10}" \
    -n matcher "$BIN --threads $threads $list '$q'" \
    -n fzf "GOMAXPROCS=$threads fzf --filter '$q' < $list" 2>&1 | grep -E "Time \(mean|faster"
done
