// One git refresh of a work tree, as the status worker runs it: `full` reads the status with clean entries
// and the commit recency (10 commits, 50 files each); `paths <list>` reads the status of the absolute paths
// listed one per line in <list>. Prints the number of entries (and scored files).
//
// With `--changes` after the arguments the full refresh also prints each entry that is not clean, as its
// libgit2 status bits in hex and its path, one per line (to compare with `git status --porcelain`).
//
// With `--warm N` after the arguments the refresh runs like the worker's later ones: the first refresh
// opens the repository (untimed), then N more run on the kept handles; their mean and fastest times are
// printed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "quarn/core/git/repository.h"

namespace {

using namespace quarn_search;

// One refresh; the number of entries, or -1 on failure.
long refresh(const Path& tree, bool full, const std::vector<Path>& paths, std::size_t* scored, bool changes = false) {
  auto ops = libgit2_status::open_repository(tree);
  if (!ops) return -1;
  ops->wait_for_write();
  if (full) {
    auto r = ops->full_refresh(std::nullopt, GitRecencyConfig{true, 10, 50}, tree);
    if (!r.status) return -1;
    *scored = r.recency.size();
    std::uint32_t start = 0;
    for (const auto& [end, bits] : r.status->entries) {
      if (changes && bits != 0) std::printf("%04x %.*s\n", bits, static_cast<int>(end - start), r.status->paths.data() + start);
      start = end;
    }
    return static_cast<long>(r.status->entries.size());
  }
  auto status = ops->status_for_paths(paths);
  if (!status) return -1;
  return static_cast<long>(status->entries.size());
}

// The worker frees its repository when it ends, not after each refresh: the process ends without freeing
// it (as git ends without freeing its index).
[[noreturn]] void done() {
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  long warm = 0;
  bool changes = false;
  if (!args.empty() && args.back() == "--changes") {
    changes = true;
    args.pop_back();
  }
  if (args.size() >= 2 && args[args.size() - 2] == "--warm") {
    warm = std::atol(args.back().c_str());
    args.resize(args.size() - 2);
  }
  if (args.size() < 2 || (args[1] != "full" && (args[1] != "paths" || args.size() < 3))) {
    std::fprintf(stderr, "usage: %s <work tree> full | paths <list> [--warm N]\n", argv[0]);
    return 2;
  }
  const Path tree = args[0];
  const bool full = args[1] == "full";
  std::vector<Path> paths;
  if (!full) {
    std::ifstream in(args[2]);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) paths.emplace_back(line);
    }
  }
  // Kept for the whole run as the worker keeps them; never freed (see `done`).
  new RepositoryCacheScope;
  std::size_t scored = 0;
  const long entries = refresh(tree, full, paths, &scored, changes);
  if (entries < 0) return 1;
  if (full) {
    std::printf("%ld entries, %zu scored\n", entries, scored);
  } else {
    std::printf("%ld entries\n", entries);
  }
  if (warm <= 0) done();
  using Clock = std::chrono::steady_clock;
  double total = 0, fastest = 1e300;
  for (long i = 0; i < warm; ++i) {
    const auto t0 = Clock::now();
    if (refresh(tree, full, paths, &scored) != entries) return 1;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    total += ms;
    fastest = std::min(fastest, ms);
  }
  std::printf("warm refresh: mean %.2f ms, fastest %.2f ms over %ld\n", total / static_cast<double>(warm), fastest, warm);
  done();
}
