# Sourced by the kernel-tree benchmarks. `kernel_tarball` prints the path of the kernel source tarball of
# Debian's linux-source package, installing the package the first time. `kernel_repo DIR` makes DIR a
# scratch repository of that tree with one commit, once (nothing when DIR/.git exists).
kernel_tarball() {
  local tarball
  tarball="$(ls /usr/src/linux-source-*.tar.xz 2>/dev/null | head -1 || true)"
  if [ -z "$tarball" ]; then
    apt-get install -y -qq linux-source-6.1 >/dev/null
    tarball="$(ls /usr/src/linux-source-*.tar.xz | head -1)"
  fi
  echo "$tarball"
}

kernel_repo() {
  local dir="$1" tarball
  [ -d "$dir/.git" ] && return 0
  tarball="$(kernel_tarball)"
  mkdir -p "$dir"
  tar -xJf "$tarball" -C "$dir" --strip-components=1
  # Debian's packaging appends "/*" to the top-level .gitignore; keep the tree's own rules only.
  sed -i '/^# Debian packaging/,$d' "$dir/.gitignore"
  git -C "$dir" init -q
  git -C "$dir" add -A
  git -C "$dir" -c user.name=bench -c user.email=bench@localhost commit -q -m tree
}
