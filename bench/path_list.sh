# Sourced by the path-list benchmarks: makes sure $list holds the benchmark's path list (every file under
# /usr plus the Debian kernel source tree under five project-like prefixes, about 530,000 paths), building it
# once. Reads LIST and TREE from the environment; sets `list`.
list="${LIST:-/tmp/quarn-bench-paths.txt}"
tree="${TREE:-/tmp/quarn-bench-linux}"

if [ ! -s "$list" ]; then
  kernel_list="$(mktemp)"
  if [ -d "$tree" ]; then
    (cd "$tree" && find . -type f -not -path './.git/*' | sed 's#^\./##') > "$kernel_list"
  else
    source "$root/bench/kernel_tree.sh"
    tar -tJf "$(kernel_tarball)" | grep -v '/$' | sed 's#^[^/]*/##' > "$kernel_list"
  fi
  {
    find /usr -type f
    for prefix in src/linux-6.1 home/dev/linux-stable work/kernel-next opt/vendor-bsp/linux build/android-kernel; do
      sed "s#^#$prefix/#" "$kernel_list"
    done
  } > "$list"
  rm -f "$kernel_list"
fi
