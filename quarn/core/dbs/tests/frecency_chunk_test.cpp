// Thread interplay: frecency values computed on a pool, and one store used from several threads.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "common/blake3/blake3.h"
#include "quarn/core/dbs/frecency_values.h"
#include "quarn/core/dbs/tests/dbs_test_support.h"
#include "common/testing/temp_tree.h"

namespace quarn_search::dbs {
namespace {

using common::testing::TempTree;

constexpr std::uint64_t kNow = 1'800'000'000;

TEST(FrecencyChunk, ParallelValuesAndDirectoryMaximum) {
  TempTree tree;
  // The injected clock returns kNow, the same time the stored accesses carry, so they have age 0
  // and weigh 1 each: a history of n accesses scores n before compression.
  auto tracker = FrecencyTracker::open(tree.root() / "db", kFrecencySpec, [] { return kNow; });
  ASSERT_TRUE(tracker.has_value()) << tracker.error().display();

  constexpr std::size_t kFiles = 6000;
  constexpr std::size_t kDirs = 16;
  ChunkedPathStore paths;
  std::vector<FileItem> files(kFiles);
  std::vector<DirItem> dirs(kDirs);
  std::vector<int> expected_dir(kDirs, 0);
  std::vector<std::pair<std::string, std::string>> records;
  for (std::size_t i = 0; i < kFiles; ++i) {
    const std::string rel = fmt::format("d{}/f{}.c", i % (kDirs + 1), i);  // every 17th file has no listed dir
    // id_count() is read before intern(), so it gives the first id that the path about to be added
    // will take. With the two lines swapped, each file would point past its own path.
    files[i].path = ChunkedPath{static_cast<std::uint32_t>(paths.id_count()), static_cast<std::uint16_t>(rel.size()), 0};
    paths.intern(rel);
    files[i].parent_dir = static_cast<std::uint32_t>(i % (kDirs + 1));
    files[i].modified = kNow - 900;
    if (i % 3 == 0) files[i].git_status = 0x100;
    // Runs from 0 to 22. Files with 0 get no record at all, which covers the missing-key path as
    // well.
    const std::size_t accesses = i % 23;
    if (accesses) {
      // The key is the hash of the full path, which apply_frecency_chunk has to rebuild from
      // "/base" and the stored relative path to find the record.
      const auto d = common::blake3::hash("/base/" + rel);
      records.emplace_back(std::string(reinterpret_cast<const char*>(d.data()), 32),
                           encode_history(History(accesses, kNow)));
      const int value = access_frecency_from_score(static_cast<double>(accesses));
      if (files[i].parent_dir < kDirs) expected_dir[files[i].parent_dir] = std::max(expected_dir[files[i].parent_dir], value);
    }
  }
  ThreadPool::Options options;
  options.threads = 4;
  testing::put_raw_many(*tracker->env(), tracker->dbi(), records);
  auto pool = ThreadPool::build(std::move(options));
  ASSERT_TRUE(pool.has_value());
  apply_frecency_chunk(files, &*tracker, {paths.view(), paths.view()}, "/base", std::nullopt, PickerMode::Editor,
                       dirs, **pool);
  for (std::size_t i = 0; i < kFiles; ++i) {
    ASSERT_EQ(files[i].access_frecency, access_frecency_from_score(static_cast<double>(i % 23))) << i;
    // A modified file (0x100) aged 900 seconds scores 8 in Editor mode; a file without a git
    // status scores 0 whatever its age.
    ASSERT_EQ(files[i].modification_frecency, i % 3 == 0 ? 8 : 0) << i;
  }
  // Files of one directory are spread over the whole list, 17 apart, so the maximum must hold
  // whichever worker gets there last. 17 and 23 share no factor, so each listed directory meets 22
  // accesses, and its maximum is 10 + sqrt(12) = 13.46, rounded to 13.
  for (std::size_t d = 0; d < kDirs; ++d) EXPECT_EQ(dirs[d].max_access_frecency.load(), expected_dir[d]) << d;

  // A store that did not open: access values are 0, modification values still computed.
  apply_frecency_chunk(files, nullptr, {paths.view(), paths.view()}, "/base", std::nullopt, PickerMode::Editor,
                       dirs, **pool);
  // The files still hold the values of the first call, so zeros here show that they were
  // overwritten and not skipped.
  for (std::size_t i = 0; i < kFiles; ++i) ASSERT_EQ(files[i].access_frecency, 0) << i;
  EXPECT_GT(files[0].modification_frecency, 0);
}

TEST(FrecencyChunk, ThreadsOpeningAndRecordingShareOneEnvironment) {
  TempTree tree;
  constexpr int kThreads = 4;
  constexpr int kRounds = 20;
  std::vector<std::thread> threads;
  std::vector<const PooledEnv*> seen(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. The other captures
    // are references to locals that stay alive until the joins below.
    threads.emplace_back([&, t] {
      auto tracker = FrecencyTracker::open(tree.root() / "db");
      ASSERT_TRUE(tracker.has_value()) << tracker.error().display();
      seen[t] = tracker->env().get();
      for (int r = 0; r < kRounds; ++r) {
        ASSERT_TRUE(tracker->track_access_shared("/w/common", fmt::format("/w/t{}", t)).has_value());
        const FrecencyReader reader = tracker->reader();
        // The reader is made after the write of the same round, so it must see at least that
        // access.
        EXPECT_GT(FrecencyTracker::access_score(reader, "/w/common", PickerMode::Editor), 0.0);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto tracker = FrecencyTracker::open(tree.root() / "db");
  ASSERT_TRUE(tracker.has_value());
  auto common = tracker->read_history("/w/common");
  ASSERT_TRUE(common.has_value() && common->has_value());
  // 4 * 20 = 80 accesses stay below the limit of 128 times per record. If the rounds are raised
  // past that limit, pruning would shorten the list and look like lost writes.
  EXPECT_EQ((*common)->size(), static_cast<std::size_t>(kThreads * kRounds));
  for (int t = 0; t < kThreads; ++t) {
    auto h = tracker->read_history(fmt::format("/w/t{}", t));
    ASSERT_TRUE(h.has_value() && h->has_value());
    EXPECT_EQ((*h)->size(), static_cast<std::size_t>(kRounds));
  }
}

// Opens racing the close of the same directory's previous environment wait for it instead of opening a
// second environment of one directory in this process; no access is lost across the reopenings.
TEST(FrecencyChunk, OpensRacingCloses) {
  TempTree tree;
  constexpr int kThreads = 4;
  constexpr int kRounds = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // The tracker dies at the end of each round, so the environment can close whenever no
        // other thread holds it, and the next open runs into that close.
        auto tracker = FrecencyTracker::open(tree.root() / "db");
        ASSERT_TRUE(tracker.has_value()) << tracker.error().display();
        ASSERT_TRUE(tracker->track_access_shared(fmt::format("/w/t{}", t)).has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  auto tracker = FrecencyTracker::open(tree.root() / "db");
  ASSERT_TRUE(tracker.has_value());
  for (int t = 0; t < kThreads; ++t) {
    auto h = tracker->read_history(fmt::format("/w/t{}", t));
    ASSERT_TRUE(h.has_value() && h->has_value());
    EXPECT_EQ((*h)->size(), static_cast<std::size_t>(kRounds));
  }
}

}  // namespace
}  // namespace quarn_search::dbs
