// File search: parts, segments and scopes, pre-selection against a full sort, paging and highlights.
#include <gtest/gtest.h>


#include "quarn/core/log/logger.h"
#include "quarn/core/score/tests/score_fixture.h"

namespace quarn_search::score {
namespace {

using testing::Query;
using testing::TestIndex;

// Runs whole file searches over small in-memory indexes and checks which files come back, in what
// order and with what totals. The helper parses the text, builds a fresh context, sets the page
// and calls the search; a limit of 0 returns all matches, and a null scope searches the whole
// index. Around these searches, plain tests call the matcher configuration, the typo budget and
// the highlight helpers directly. Those helpers turn matched byte positions into ranges and merge
// them, and need no index or pool.
FileSearchPage run(const TestIndex& index, ThreadPool& pool, const std::string& q, std::uint64_t offset = 0,
                   std::uint64_t limit = 0, const ResolvedScope* scope = nullptr) {
  const Query query = Query::parse(q);
  ScoreContext ctx = testing::context_for(query, pool);
  ctx.pagination = {offset, limit};
  return fuzzy_match_and_score_files(index.view(), scope, ctx);
}

const testing::Row* find(const std::vector<testing::Row>& rows, const std::string& path) {
  for (const auto& r : rows)
    if (r.path == path) return &r;
  return nullptr;
}

class FileSearchTest : public ::testing::Test {
 protected:
  std::unique_ptr<ThreadPool> pool = testing::make_pool(2);
};

TEST_F(FileSearchTest, EveryPartMustMatchAndScoresAverage) {
  const TestIndex index{{"src/main.rs", "docs/main.md", "src/lib.rs"}};
  const auto both = testing::rows(index, run(index, *pool, "src main"));
  const auto src = testing::rows(index, run(index, *pool, "src"));
  const auto main = testing::rows(index, run(index, *pool, "main"));
  const testing::Row* r = find(both, "src/main.rs");
  ASSERT_NE(r, nullptr);
  // Two parts are averaged with integer division, so an odd sum loses its half: 101 and 50 would
  // give 75.
  EXPECT_EQ(r->score.base_score, (find(src, "src/main.rs")->score.base_score + find(main, "src/main.rs")->score.base_score) / 2);

  // A part that fits no path empties the result, even though main alone matches two of the files.
  const FileSearchPage none = run(index, *pool, "main qqqq");
  EXPECT_TRUE(none.items.empty());
  EXPECT_EQ(none.total_matched, 0u);
}

TEST_F(FileSearchTest, QueriesWithoutUsableText) {
  const TestIndex index{{"a.rs", "b/a.rs"}};
  const FileSearchPage one = run(index, *pool, "a");
  ASSERT_EQ(one.items.size(), 2u);
  // A single one-byte word is too short to match, so the search ranks the files by frecency and
  // returns both of them.
  EXPECT_EQ(one.scores[0].match_type, match_type::kFrecency);
  const FileSearchPage two = run(index, *pool, "a b");  // every part shorter than two bytes
  EXPECT_TRUE(two.items.empty());
  EXPECT_EQ(two.total_matched, 0u);
}

// The case weights are switched on by one capital in any text. Non-ASCII letters count too: the
// third text starts with a two-byte capital letter, the fourth has only its small form.
TEST(SearchConfig, CaseWeightsFollowUpperCase) {
  for (auto [text, on] : {std::pair<std::string_view, bool>{"abc", false}, {"aBc", true}, {"\xC3\x89t\xC3\xA9", true},
                          {"\xC3\xA9t\xC3\xA9", false}, {"a1_/", false}}) {
    // The lower-case "x" comes first, so a capital is found only if the later texts are looked at
    // as well.
    const std::vector<std::string_view> texts{"x", text};
    const auto c = search_matcher_config(texts, 3);
    EXPECT_EQ(c.weights.capitalization_bonus, on ? 8 : 0) << text;
    EXPECT_EQ(c.weights.matching_case_bonus, on ? 4 : 0) << text;
    EXPECT_EQ(c.max_typos, 3);
    // A two-byte later part gets a smaller budget than the shared 3.
    EXPECT_EQ(later_part_config(c, "ab").max_typos, 2);
  }
}

// The budget is a quarter of the text's bytes, held between 2 and 6: 12 bytes give 3, and 30 bytes
// give 7, cut to 6. With several words the first one decides: "abc" gives 2, where the 14-byte
// second word would give 3. In the seventh case the constraint and the spaces are not counted, so
// 16 bytes give 4.
TEST(SearchConfig, TypoBudget) {
  for (auto [q, budget] : {std::pair<std::string, int>{"ab", 2}, {"abcdefghijkl", 3}, {std::string(30, 'x'), 6},
                           {"", 2}, {"abc defghijklmnopq", 2}, {"*.rs", 2}, {"*.rs  abcdefghijklmnop  ", 4}, {"*.rs *.ts *.md *.go *.py", 6}}) {
    const Query query = Query::parse(q);
    EXPECT_EQ(typo_budget_for(query.parsed), budget) << q;
  }
}

TEST_F(FileSearchTest, HugeQueryWordMatchesNothing) {
  const TestIndex index{{"src/main.rs", "a/aaaa.rs"}};
  const std::string word(1 << 20, 'a');
  // The huge word is tried both as the only part and as a later one, since either must rule out
  // all paths.
  for (const std::string& q : {word, "main " + word}) {
    const FileSearchPage page = run(index, *pool, q);
    EXPECT_TRUE(page.items.empty());
    EXPECT_EQ(page.total_matched, 0u);
  }
  // A long word still within reach of a path keeps matching.
  const std::string near = std::string(1024, 'a');
  // The limit is 1024 bytes plus the typo budget: with 2 typos 1026 bytes may still match, and
  // 1027 may not.
  EXPECT_TRUE(may_match_paths(near + "aa", search_matcher_config({}, 2)));
  EXPECT_FALSE(may_match_paths(near + "aaa", search_matcher_config({}, 2)));
}

TEST_F(FileSearchTest, TiesByModifiedThenPosition) {
  TestIndex index{{"a/x.rs", "b/x.rs", "c/x.rs"}};
  // The last file in the index gets the newest time, so it can come first only if time is compared
  // before position.
  index.file("c/x.rs").modified = 10;
  const auto rows = testing::rows(index, run(index, *pool, "x.rs"));
  ASSERT_EQ(rows.size(), 3u);
  // Equal totals show that c/x.rs leads by its time and not by a better score.
  EXPECT_EQ(rows[0].score.total, rows[1].score.total);
  EXPECT_EQ(rows[0].path, "c/x.rs");
  EXPECT_EQ(rows[1].path, "a/x.rs");
  EXPECT_EQ(rows[2].path, "b/x.rs");
}

TEST_F(FileSearchTest, OffsetPastTheEndWarnsAndKeepsTheTotal) {
  const TestIndex index{{"a/x.rs", "b/x.rs"}};
  // The capture has to exist before the search runs, because the warning is logged during the
  // call.
  log::CaptureForTest capture(log::Level::Warn);
  // Offset 2 equals the number of matches, the smallest offset that counts as past the end.
  const FileSearchPage page = run(index, *pool, "x.rs", 2, 10);
  EXPECT_TRUE(page.items.empty());
  EXPECT_EQ(page.total_matched, 2u);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Pagination: offset >= total_matched, returning empty"), std::string::npos);
  EXPECT_NE(lines[0].find("offset=2"), std::string::npos);
  EXPECT_NE(lines[0].find("total_matched=2"), std::string::npos);
}

TEST_F(FileSearchTest, ScopesAndAppendedFiles) {
  TestIndex index{{"scope/util.rs", "scope/deep/util.rs", "other/util.rs"}};
  FileSync& sync = *index.sync;
  // Appended files name their directory by its position in the directory list, so the position is
  // looked up first.
  const auto scope_dir = static_cast<std::uint32_t>(
      std::find(index.dirs.begin(), index.dirs.end(), "scope/") - index.dirs.begin());
  const auto other_dir = static_cast<std::uint32_t>(
      std::find(index.dirs.begin(), index.dirs.end(), "other/") - index.dirs.begin());
  quarn_search::testing::append_file(sync, "scope/new_util.rs", scope_dir);
  quarn_search::testing::append_file(sync, "other/new_util.rs", other_dir);
  // This directory is not in the original list; the number returned for it is what the next append
  // needs.
  const std::uint32_t added_dir = quarn_search::testing::append_dir(sync, "scope/added/");
  quarn_search::testing::append_file(sync, "scope/added/util.rs", added_dir);

  // Resolved after the appends, so the scope is tested with original files, files added to a known
  // directory and a directory that is itself new.
  const auto scope = file_picker::resolve_scope(sync, "scope/");
  ASSERT_TRUE(scope);
  const auto rows = testing::rows(index, run(index, *pool, "util.rs", 0, 0, &*scope));
  std::vector<std::string> paths;
  for (const auto& r : rows) paths.push_back(r.path);
  // Sorted because only membership is checked here; the rows arrive in rank order.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"scope/added/util.rs", "scope/deep/util.rs", "scope/new_util.rs",
                                             "scope/util.rs"}));
  // scope/util.rs is matched as util.rs: the whole haystack equals the query.
  const testing::Row* top = find(rows, "scope/util.rs");
  EXPECT_EQ(top->score.match_type, match_type::kExactFilename);
  EXPECT_EQ(rows.front().path, "scope/util.rs");

  const auto all = testing::rows(index, run(index, *pool, "util.rs"));
  EXPECT_EQ(all.size(), 6u);
  // Deleting one entry must lower the count from six to five without rebuilding the index.
  quarn_search::testing::mark_deleted(sync, 0);
  EXPECT_EQ(testing::rows(index, run(index, *pool, "util.rs")).size(), 5u);
}

TEST(Highlights, PositionsWidenToWholeCharacters) {
  struct Case {
    std::string text;
    std::vector<std::uint32_t> positions;
    std::vector<ByteRange> ranges;
  };
  // Ranges are half-open byte ranges, and neighbours are joined. In the third text "a" covers 0 to
  // 1 and the two-byte letter 1 to 3, which join to {0, 3}; the slash at 3 is not matched, so "b"
  // starts a new range at 4.
  const Case cases[] = {
      {"\xC3\xBC/a.rs", {0, 1, 3}, {{0, 2}, {3, 4}}},       // both bytes of the character
      {"\xC3\xBC/a.rs", {1, 2}, {{0, 3}}},                  // a lone continuation byte widens to its character
      {"a\xC3\xA9/b", {0, 1, 2, 4}, {{0, 3}, {4, 5}}},
      {"abc", {0, 2, 7}, {{0, 1}, {2, 3}}},                 // past the end ends the walk
      {"\xE2\x82\xAC" "x", {2, 3}, {{0, 4}}},
      {"", {0}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(char_indices_to_byte_ranges(c.text, c.positions), c.ranges) << c.text;
}

TEST(Highlights, MergeSortsDropsEmptyAndJoins) {
  struct Case {
    std::vector<ByteRange> in, out;
  };
  // Touching and overlapping ranges both join. In the third case {4, 4} is empty and dropped, then
  // {0, 2} and {1, 3} overlap and become {0, 3}.
  const Case cases[] = {
      {{{0, 2}, {2, 4}}, {{0, 4}}},
      {{{3, 5}, {0, 1}}, {{0, 1}, {3, 5}}},
      {{{4, 4}, {1, 3}, {0, 2}}, {{0, 3}}},
      {{{5, 5}}, {{5, 5}}},  // a single range stays as it is
  };
  for (const Case& c : cases) {
    // The merge works in place, so it gets a copy and the case stays unchanged.
    auto v = c.in;
    merge_byte_offsets(v);
    EXPECT_EQ(v, c.out);
  }
}

}  // namespace
}  // namespace quarn_search::score
