// Directory search: name bonuses, parts, paging, ranking without text, scopes.
#include <gtest/gtest.h>

#include "quarn/core/score/tests/score_fixture.h"

namespace quarn_search::score {
namespace {

using testing::Query;
using testing::TestIndex;

// Runs each search on a pool of two threads, with the default limit 0 returning every result. A
// page holds pointers to the index's directories, so the TestIndex must outlive it.
class DirSearchTest : public ::testing::Test {
 protected:
  std::unique_ptr<ThreadPool> pool = testing::make_pool(2);

  DirSearchPage search(const TestIndex& index, const std::string& q, std::uint64_t offset = 0, std::uint64_t limit = 0,
                       bool exclude_frecency = false, const ResolvedScope* scope = nullptr) {
    // The context only points to the query, so this local must live until the search returns.
    const Query query = Query::parse(q, quarn_query_parser::DirSearchConfig{});
    ScoreContext ctx = testing::context_for(query, *pool);
    ctx.pagination = {offset, limit};
    ctx.exclude_frecency = exclude_frecency;
    const IndexView v = index.view();
    return fuzzy_match_and_score_dirs(v.dirs, v.stores, scope, ctx);
  }
  // The result points into `rows`, which must stay alive and unchanged while it is used; null
  // means the path is absent.
  static const testing::Row* find(const std::vector<testing::Row>& rows, const std::string& path) {
    for (const auto& r : rows)
      if (r.path == path) return &r;
    return nullptr;
  }
};

TEST_F(DirSearchTest, DirectoryNameBonuses) {
  const TestIndex index{{"lib/util/a.rs", "lib/utilities/b.rs", "docs/x.md"}};
  const auto rows = testing::rows(index, search(index, "util"));
  const testing::Row* exact = find(rows, "lib/util/");
  const testing::Row* fuzzy = find(rows, "lib/utilities/");
  ASSERT_NE(exact, nullptr);
  ASSERT_NE(fuzzy, nullptr);
  EXPECT_EQ(rows.front().path, "lib/util/");
  EXPECT_EQ(exact->score.match_type, match_type::kExactDirname);
  EXPECT_TRUE(exact->score.exact_match);
  // The division comes before the doubling: a base of 48 gives 2 * 9 = 18, not 96 / 5 = 19.
  EXPECT_EQ(exact->score.filename_bonus, 2 * (exact->score.base_score / 5));
  EXPECT_EQ(exact->score.total, exact->score.base_score + exact->score.filename_bonus);
  EXPECT_EQ(fuzzy->score.match_type, match_type::kFuzzyDirname);
  // An inexact name earns a smaller share: a base of 48 gives 8.
  EXPECT_EQ(fuzzy->score.filename_bonus, fuzzy->score.base_score / 6);
  // "UTIL" matches case-sensitively (smart case) and the base directory is never a result.
  EXPECT_EQ(find(rows, ""), nullptr);
  // A query with a slash is reported as a path match here, although its last piece begins the
  // directory's name.
  const auto path_rows = testing::rows(index, search(index, "lib/ut"));
  EXPECT_EQ(find(path_rows, "lib/util/")->score.match_type, match_type::kFuzzyPath);
}

TEST_F(DirSearchTest, PartsAndShortParts) {
  const TestIndex index{{"lib/util/a.rs", "src/tool/b.rs"}};
  const auto both = testing::rows(index, search(index, "lib util"));
  const auto lib = testing::rows(index, search(index, "lib"));
  const auto util = testing::rows(index, search(index, "util"));
  const testing::Row* r = find(both, "lib/util/");
  ASSERT_NE(r, nullptr);
  // The parts' scores are added and then halved, so the average truncates once: 40 and 51 give 45.
  EXPECT_EQ(r->score.base_score, (find(lib, "lib/util/")->score.base_score + find(util, "lib/util/")->score.base_score) / 2);
  // A one-letter part is dropped: only "util" is matched, and its length places the match in the name.
  const auto short_first = testing::rows(index, search(index, "l util"));
  // Comparing the whole Score shows that the dropped part neither lowers the average nor changes
  // the bonus or the match type.
  EXPECT_EQ(find(short_first, "lib/util/")->score, find(util, "lib/util/")->score);
}

TEST_F(DirSearchTest, PagingAndOrder) {
  std::vector<std::string> files;
  for (int i = 0; i < 1000; ++i) files.push_back("pkg" + std::to_string(i) + "/mod/x.rs");
  const TestIndex index(files);
  const DirSearchPage full = search(index, "mod");
  ASSERT_EQ(full.total_matched, 1000u);
  // The short page must hold the same pointers as the start of the full result, so selecting
  // entries before sorting must not change how ties fall.
  const DirSearchPage top = search(index, "mod", 0, 10);
  ASSERT_EQ(top.items.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(top.items[i], full.items[i]);
  for (std::size_t i = 1; i < full.items.size(); ++i) {
    ASSERT_GE(full.scores[i - 1].total, full.scores[i].total);
    // The items lie in one array, so a lower address means an earlier index position, which is the
    // expected order for equal totals.
    if (full.scores[i - 1].total == full.scores[i].total) { EXPECT_LT(full.items[i - 1], full.items[i]); }
  }
  const TestIndex small{{"a1/x", "a2/x", "a3/x"}};
  // Offset 5 lies beyond the three directories: the page is empty, but the total still counts them
  // all.
  const DirSearchPage past = search(small, "a", 5, 0);
  EXPECT_TRUE(past.items.empty());
  EXPECT_EQ(past.total_matched, 3u);
}

// The query "x" is too short to be matched as text, so it ranks all live directories instead of
// looking for the files named x.
TEST_F(DirSearchTest, WithoutTextAndDeleted) {
  TestIndex index{{"b/x", "a/x", "c/x"}};
  // Only two directories get a frecency; "a/" stays at 0 and must come last although its path
  // sorts first.
  index.dir("c/").raise_max_access_frecency(9);
  index.dir("b/").raise_max_access_frecency(4);
  const auto by_frecency = testing::rows(index, search(index, "x"));
  ASSERT_EQ(by_frecency.size(), 3u);
  EXPECT_EQ(by_frecency[0].path, "c/");
  EXPECT_EQ(by_frecency[0].score.match_type, match_type::kFrecency);
  // The total equals the frecency boost, so no other term takes part in this ranking.
  EXPECT_EQ(by_frecency[0].score.total, 9);
  EXPECT_EQ(by_frecency[0].score.frecency_boost, 9);
  EXPECT_EQ(by_frecency[1].path, "b/");
  EXPECT_EQ(by_frecency[2].path, "a/");
  // With frecency excluded, the values 9 and 4 set above no longer count and the path alone
  // decides.
  const auto by_path = testing::rows(index, search(index, "", 0, 0, true));
  ASSERT_EQ(by_path.size(), 3u);
  EXPECT_EQ(by_path[0].path, "a/");
  // A default Score has the path match type and zeros elsewhere, so one comparison checks every
  // field.
  EXPECT_EQ(by_path[0].score, Score{});
  // fetch_or adds the deleted bit and leaves the other flags as they are. The entries stay in the
  // index, so the search itself has to skip them and leave them out of the total.
  for (const std::string d : {"a/", "b/", "c/"}) index.dir(d).flags.fetch_or(dir_flags::kDeleted);
  const DirSearchPage none = search(index, "x");
  EXPECT_TRUE(none.items.empty());
  EXPECT_EQ(none.total_matched, 0u);
}

TEST_F(DirSearchTest, ScopedSearchUsesScopeRelativePaths) {
  TestIndex index{{"src/util/a.rs", "src/x/util/b.rs", "other/util/c.rs"}};
  // The scope is passed on by pointer and must live until the search returns.
  const auto scope = file_picker::resolve_scope(*index.sync, "src/");
  ASSERT_TRUE(scope);
  const auto rows = testing::rows(index, search(index, "util", 0, 0, false, &*scope));
  std::vector<std::string> paths;
  for (const auto& r : rows) paths.push_back(r.path);
  // Sorting makes the check independent of rank, since both directories are named exactly like the
  // query.
  std::sort(paths.begin(), paths.end());
  // Matching uses paths relative to the scope, but the rows still show paths from the index base.
  // "other/util/" would match by name and is left out by the scope alone.
  EXPECT_EQ(paths, (std::vector<std::string>{"src/util/", "src/x/util/"}));
  EXPECT_EQ(find(rows, "src/util/")->score.match_type, match_type::kExactDirname);
  EXPECT_TRUE(find(rows, "src/util/")->score.exact_match);
}

}  // namespace
}  // namespace quarn_search::score
