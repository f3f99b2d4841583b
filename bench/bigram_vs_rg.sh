#!/usr/bin/env bash
# Bigram content index on the kernel tree that walk_vs_fd.sh prepares: build time beside one `rg -c` pass
# over the same tree at the same thread count, index bytes per KB of text, and for 10 literal and 5 regex
# queries the plan + ranking time beside `rg -l`, with the share of files left as candidates.
# Prints ratios (ours / rg: below 1 is faster).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
threads="${THREADS:-$(nproc)}"
tree="${TREE:-/tmp/quarn-bench-linux}"
[ -d "$tree/.git" ] || { echo "run bench/walk_vs_fd.sh first to prepare $tree" >&2; exit 1; }
"$root/scripts/build" release bench_bigram_index >/dev/null
bin="$root/build/release/bench/bench_bigram_index"
literals=(spin_lock_irqsave kmalloc_array EXPORT_SYMBOL_GPL netif_carrier_off usb_register_driver
          mutex_unlock copy_from_user devm_kzalloc platform_get_irq xfrm_state_lookup)
regexes=('spin_(un)?lock_irq' 'kmalloc\(.*GFP_ATOMIC' '[a-z]+_probe\(struct' 'EXPORT_SYMBOL(_GPL)?\(usb' 'pci_(read|write)_config_dword')
out="$("$bin" "$tree" "$threads" "${literals[@]}" -- "${regexes[@]}")"
echo "$out"
tmp="$(mktemp -d)"; trap 'rm -rf "$tmp"' EXIT
hyperfine -N -i --runs 1 --export-json "$tmp/rgc.json" "rg -j $threads -c --no-messages xyzzy_not_there $tree" >/dev/null
rgc="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["mean"]*1000)' "$tmp/rgc.json")"
build="$(echo "$out" | awk '/^build_ms/ {print $2}')"
python3 -c "import sys; print(f'build {float(sys.argv[1]):.0f} ms vs rg -c {float(sys.argv[2]):.0f} ms: ratio {float(sys.argv[1])/float(sys.argv[2]):.2f}')" "$build" "$rgc"
echo "$out" | awk '/^query/' | while read -r _ kind ms share text; do
  if [ "$kind" = literal ]; then flag=-F; else flag=; fi
  hyperfine -N -i --runs 1 --export-json "$tmp/q.json" "rg -j $threads -l -i $flag -e '$text' $tree" >/dev/null 2>&1
  rgl="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["mean"]*1000)' "$tmp/q.json")"
  python3 -c "import sys; ms,rg,share=map(float,sys.argv[1:4]); print(f'{sys.argv[4]:8} {sys.argv[5]:32} plan+rank {ms:8.3f} ms  rg -l {rg:8.1f} ms  speed-up {rg/ms:8.0f}x  candidates {share*100:6.2f} %')" "$ms" "$rgl" "$share" "$kind" "$text"
done
