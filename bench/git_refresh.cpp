// One git refresh of a work tree, as the status worker runs it: `full` reads the status with clean entries
// and the commit recency (10 commits, 50 files each); `paths <list>` reads the status of the absolute paths
// listed one per line in <list>. Prints the number of entries (and scored files).
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "quarn/core/git/repository.h"

int main(int argc, char** argv) {
  using namespace quarn_search;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <work tree> full | paths <list>\n", argv[0]);
    return 2;
  }
  const Path tree = argv[1];
  auto ops = libgit2_status::open_repository(tree);
  if (!ops) return 1;
  ops->wait_for_write();
  if (std::string(argv[2]) == "full") {
    auto status = ops->status(true);
    if (!status) return 1;
    auto scores = ops->recency(GitRecencyConfig{true, 10, 50}, tree);
    std::printf("%zu entries, %zu scored\n", status->entries.size(), scores.size());
    return 0;
  }
  if (argc < 4) return 2;
  std::vector<Path> paths;
  std::ifstream in(argv[3]);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) paths.emplace_back(line);
  }
  auto status = ops->status_for_paths(paths);
  if (!status) return 1;
  std::printf("%zu entries\n", status->entries.size());
  return 0;
}
