// Ranking without query text: frecency totals, path order, block selection.
#include <gtest/gtest.h>


#include "quarn/core/score/no_text.h"
#include "quarn/core/score/tests/score_fixture.h"

namespace quarn_search::score {
namespace {

using testing::Query;
using testing::TestIndex;

// Checks the order of files when the query has no text to match, using the same search entry point
// as text queries. With frecency excluded the files come in path order with zero scores; otherwise
// frecency, git state and the current-file penalty make up the total, and ties go to the later
// modification time. The helper sets these options on a fresh context for each call, so calls do
// not affect each other.
FileSearchPage rank(const TestIndex& index, ThreadPool& pool, const std::string& q, bool exclude_frecency,
                    std::uint64_t offset = 0, std::uint64_t limit = 0,
                    std::optional<std::string> current_file = std::nullopt) {
  const Query query = Query::parse(q);
  ScoreContext ctx = testing::context_for(query, pool);
  ctx.exclude_frecency = exclude_frecency;
  ctx.pagination = {offset, limit};
  ctx.current_file = current_file;
  return fuzzy_match_and_score_files(index.view(), nullptr, ctx);
}

TEST(NoText, PathOrderWithFrecencyExcluded) {
  auto pool = testing::make_pool(2);
  TestIndex index{{"src/a/b.rs", "src/a.rs", "b.txt", "a/b.txt"}};
  // A high frecency that must have no effect: b.txt still comes second, by path.
  index.file("b.txt").access_frecency = 50;
  const auto rows = testing::rows(index, rank(index, *pool, "", true));
  std::vector<std::string> paths;
  for (const auto& r : rows) {
    paths.push_back(r.path);
    EXPECT_EQ(r.score, Score{});  // "path", every number 0
  }
  // Paths compare by byte, and "." sorts before "/", so src/a.rs comes ahead of src/a/b.rs.
  EXPECT_EQ(paths, (std::vector<std::string>{"a/b.txt", "b.txt", "src/a.rs", "src/a/b.rs"}));
  // The total still counts all four files, although the page starts at the second one and holds at
  // most two.
  const FileSearchPage page = rank(index, *pool, "", true, 1, 2);
  EXPECT_EQ(page.total_matched, 4u);
  EXPECT_EQ(testing::rows(index, page)[0].path, "b.txt");
  EXPECT_TRUE(rank(index, *pool, "", true, 4, 2).items.empty());
}

TEST(NoText, FrecencyTotals) {
  auto pool = testing::make_pool(2);
  TestIndex index{{"src/hot.rs", "src/cur.rs", "src/cold.rs", "src/tie1.rs", "src/tie2.rs"}};
  for (const std::string p : {"src/hot.rs", "src/cur.rs"}) {
    FileItem& f = index.file(p);
    f.access_frecency = 10;
    f.modification_frecency = 5;
    f.git_status = 0x100;  // worktree modified
    f.git_recency = 3;
  }
  index.file("src/tie1.rs").access_frecency = 2;
  index.file("src/tie2.rs").access_frecency = 2;
  index.file("src/tie2.rs").modified = 5;
  const auto rows = testing::rows(index, rank(index, *pool, "", false, 0, 0, "src/cur.rs"));
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].path, "src/hot.rs");
  EXPECT_EQ(rows[0].score.match_type, match_type::kFrecency);
  // The frecency of 10 + 5 counts twice here, giving 30; with 4 for the status and 3 for the
  // recency the total is 37.
  EXPECT_EQ(rows[0].score.total, 30 + 4 + 3);
  EXPECT_EQ(rows[0].score.frecency_boost, 30);
  EXPECT_EQ(rows[0].score.git_status_boost, 4);
  EXPECT_EQ(rows[0].score.git_recency_boost, 3);
  EXPECT_EQ(rows[1].path, "src/cur.rs");
  EXPECT_EQ(rows[1].score.total, 4 + 3);
  // The penalty cancels the whole frecency boost of 30, so the current file keeps only its git
  // terms, 4 + 3 = 7, and falls behind the otherwise equal hot.rs.
  EXPECT_EQ(rows[1].score.current_file_penalty, -30);
  EXPECT_EQ(rows[2].path, "src/tie2.rs");  // equal totals: the more recently modified first
  EXPECT_EQ(rows[3].path, "src/tie1.rs");
  EXPECT_EQ(rows[4].path, "src/cold.rs");
  // A one-byte query is ranked the same way.
  EXPECT_EQ(testing::rows(index, rank(index, *pool, "h", false))[0].score.match_type, match_type::kFrecency);
}

TEST(NoText, ConstraintsThatExcludeEverything) {
  auto pool = testing::make_pool(2);
  const TestIndex index{{"a.rs", "b/c.rs"}};
  // Both rankings have to apply the constraints, so each is tried with a pattern that no file
  // fits.
  for (bool exclude : {false, true}) {
    const FileSearchPage page = rank(index, *pool, "*.zzz", exclude);
    EXPECT_TRUE(page.items.empty());
    EXPECT_EQ(page.total_matched, 0u);
  }
  EXPECT_EQ(rank(index, *pool, "*.rs", true).total_matched, 2u);
}

}  // namespace
}  // namespace quarn_search::score
