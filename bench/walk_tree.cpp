// Walks one directory the way an index scan does and prints what it found.
// Usage: bench_walk_tree <dir> [workers]   (compare with fdfind on the same tree: bench/walk_vs_fd.sh)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quarn/core/git/repository.h"
#include "quarn/core/walk/walk_base.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <dir> [workers]\n", argv[0]);
    return 2;
  }
  quarn_search::walk::WalkRequest r;
  r.base = argv[1];
  r.workers = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 0;
  r.has_repository = quarn_search::libgit2_status::discover_repository(r.base).has_value();
  auto out = quarn_search::walk::walk_base(r);
  if (!out) {
    std::fprintf(stderr, "%s\n", out.error().display().c_str());
    return 1;
  }
  std::printf("%zu files, %zu directories (%s mode)\n", out->files.size(), out->dirs.size(),
              r.has_repository ? "repository" : "standalone");
  return 0;
}
