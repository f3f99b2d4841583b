// Pre-selected pages (block selection with per-step thresholds on the search pool) against full sorts, at
// one and at four threads: no result may depend on the thread count or on how blocks were cut.
#include <gtest/gtest.h>

#include <random>

#include "quarn/core/score/tests/score_fixture.h"

namespace quarn_search::score {
namespace {

using testing::Query;
using testing::TestIndex;

// Compares pages of large result lists with the matching slice of a full sort, for text queries
// and for frecency ranking. Each test builds an index from a fixed random seed, fetches the
// complete list once with limit 0, then requests several pages on pools of one and four threads.
// Items and scores must be equal at each position, so ties also need one fixed order that does not
// depend on which thread found a file.
FileSearchPage run(const TestIndex& index, ThreadPool& pool, const std::string& q, std::uint64_t offset,
                   std::uint64_t limit) {
  const Query query = Query::parse(q);
  ScoreContext ctx = testing::context_for(query, pool);
  ctx.pagination = {offset, limit};
  return fuzzy_match_and_score_files(index.view(), nullptr, ctx);
}

TEST(ParallelPages, PagesEqualTheFullSortAtAnyThreadCount) {
  std::mt19937 rng(7);
  std::vector<std::string> files;
  const char* dirs[] = {"src/", "lib/core/", "tests/", "docs/api/"};
  for (int i = 0; i < 50000; ++i) {
    std::string name = "file";
    // Letters a to f only, so the query "fab" finds many names; the number added below keeps each
    // path unique.
    for (int k = 0; k < 3; ++k) name += static_cast<char>('a' + rng() % 6);
    files.push_back(std::string(dirs[rng() % 4]) + name + std::to_string(i) + ".rs");
  }
  TestIndex index(files);
  for (std::size_t i = 0; i < index.sync->files->len(); ++i) {
    FileItem& f = index.sync->files->get_mut(i);
    // Small value ranges produce many equal scores and times, so the order often rests on the last
    // tie-break, where a faulty merge of blocks would show.
    f.modified = rng() % 3;
    f.access_frecency = static_cast<std::int16_t>(rng() % 3);
    if (rng() % 5 == 0) f.git_status = 0x100;
  }
  auto pool1 = testing::make_pool(1), pool4 = testing::make_pool(4);
  const FileSearchPage full = run(index, *pool4, "fab", 0, 0);
  // Makes sure the generated data gives a long list; it also keeps the slices read below within
  // the full result.
  ASSERT_GE(full.total_matched, 16384u);
  ASSERT_EQ(full.items.size(), full.total_matched);
  // Pages at the start, deep in the list and of a single item, so the number of leading rows to
  // select varies from 1 to 3010.
  for (auto [offset, limit] : {std::pair<std::uint64_t, std::uint64_t>{0, 10}, {3000, 10}, {100, 20}, {0, 1}, {1500, 100}}) {
    for (ThreadPool* p : {pool1.get(), pool4.get()}) {
      const FileSearchPage page = run(index, *p, "fab", offset, limit);
      EXPECT_EQ(page.total_matched, full.total_matched);
      ASSERT_EQ(page.items.size(), limit) << offset;
      for (std::size_t i = 0; i < limit; ++i) {
        EXPECT_EQ(page.items[i], full.items[offset + i]) << offset << " " << i;
        EXPECT_EQ(page.scores[i], full.scores[offset + i]);
      }
    }
  }
  // The full list was made with four threads, so the one-thread run has to be compared as well.
  const FileSearchPage one_thread_full = run(index, *pool1, "fab", 0, 0);
  EXPECT_EQ(one_thread_full.items, full.items);
}

TEST(ParallelPages, FrecencyBlockSelectionEqualsTheFullSort) {
  std::mt19937 rng(3);
  std::vector<std::string> files;
  for (int i = 0; i < 100000; ++i) files.push_back("d" + std::to_string(i % 50) + "/f" + std::to_string(i));
  TestIndex index(files);
  // Counted independently of the search, so the totals below also prove that deleted files are
  // left out.
  std::size_t live = 0;
  for (std::size_t i = 0; i < index.sync->files->len(); ++i) {
    FileItem& f = index.sync->files->get_mut(i);
    // 40 by 4 values for 100000 files leave large groups with equal totals.
    f.access_frecency = static_cast<std::int16_t>(rng() % 40);
    f.modification_frecency = static_cast<std::int16_t>(rng() % 4);
    f.modified = rng() % 2;
    if (rng() % 7 == 0) f.git_status = 0x80;
    if (rng() % 11 == 0) quarn_search::testing::mark_deleted(*index.sync, i);
    else ++live;
  }
  auto pool1 = testing::make_pool(1), pool4 = testing::make_pool(4);
  const FileSearchPage full = run(index, *pool4, "", 0, 0);
  EXPECT_EQ(full.total_matched, live);
  ASSERT_EQ(full.items.size(), live);
  // An empty query takes the frecency ranking, and each page must equal the full list from its
  // offset on.
  for (auto [offset, limit] : {std::pair<std::uint64_t, std::uint64_t>{0, 20}, {100, 28}, {0, 1}}) {
    for (ThreadPool* p : {pool1.get(), pool4.get()}) {
      const FileSearchPage page = run(index, *p, "", offset, limit);
      EXPECT_EQ(page.total_matched, live);
      ASSERT_EQ(page.items.size(), limit);
      for (std::size_t i = 0; i < limit; ++i) {
        EXPECT_EQ(page.items[i], full.items[offset + i]);
        EXPECT_EQ(page.scores[i], full.scores[offset + i]);
      }
    }
  }
}

}  // namespace
}  // namespace quarn_search::score
