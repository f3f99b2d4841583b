// Workers on several threads loading the same files at once: exactly one mapping per file is installed and
// counted in the budget; every worker sees the whole content.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quarn/core/grep/content_loading.h"
#include "quarn/core/grep/tests/file_fixture.h"

namespace quarn_search {
namespace {

TEST(LoadingConcurrency, RacingWorkersInstallOneMappingPerFile) {
  common::testing::TempTree tree;
  testing::EntryList entries;
  constexpr int kFiles = 16, kThreads = 6;
  for (int i = 0; i < kFiles; ++i) {
    entries.add_file(tree, "f" + std::to_string(i), std::string(20000 + i, static_cast<char>('a' + i)));
  }
  ContentCacheBudget budget;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      GrepWorkerState state;
      for (int round = 0; round < 3; ++round) {
        for (int k = 0; k < kFiles; ++k) {
          const int i = (k + t) % kFiles;
          auto got = load_file_bytes(entries.items()[i], state, entries.view(), tree.root().string(), budget);
          if (!got || got->bytes.size() != 20000u + i || got->bytes.back() != 'a' + i) ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(budget.cached_files.load(), static_cast<std::uint64_t>(kFiles));
  std::uint64_t bytes = 0;
  for (int i = 0; i < kFiles; ++i) bytes += 20000 + i;
  EXPECT_EQ(budget.cached_bytes.load(), bytes);
}

}  // namespace
}  // namespace quarn_search
