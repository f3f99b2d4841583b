// File scoring: match types and bonuses with the real matcher, and each scoring term on hand-made matches.
#include <gtest/gtest.h>

#include <limits>

#include "quarn/core/fuzzy/fuzzy.h"
#include "quarn/core/score/file_scorer.h"
#include "quarn/core/score/tests/score_fixture.h"

namespace quarn_search::score {
namespace {

using testing::Query;
using testing::TestIndex;

// Tests how a matched file becomes a Score, on two levels. The first fixture runs whole searches
// over a small index with the real matcher and derives each expected bonus from the base score
// that the search reported, so exact matcher weights do not matter. The second fixture builds a
// match by hand and passes it straight to the scoring functions, so a single term can be set
// through the shared context or a file record. The plain tests between them cover the special-name
// and directory-distance helpers. Context and file changes last until the end of a test, so the
// order of assignments matters.
class FileScoringTest : public ::testing::Test {
 protected:
  std::unique_ptr<ThreadPool> pool = testing::make_pool(2);
  // src/lib.rs and src/Lib.rs differ only in case, which lets the table show that the special-name
  // bonus depends on case. lib/MAIN.RS does the opposite job: it must still count as an exact name
  // for main.rs.
  TestIndex index{{"src/main.rs", "src/lib.rs", "src/Lib.rs", "src/domain.rs", "tests/main_test.rs", "lib/MAIN.RS",
                   "src/components/button/index.tsx"}};

  std::vector<testing::Row> search(const std::string& q) { return search_in(index, q); }
  std::vector<testing::Row> search_in(const TestIndex& index, const std::string& q) {
    const Query query = Query::parse(q);
    ScoreContext ctx = testing::context_for(query, *pool);
    return testing::rows(index, fuzzy_match_and_score_files(index.view(), nullptr, ctx));
  }
  // The result points into `rows`, so that vector must stay alive while it is used; null means the
  // path was not returned.
  static const testing::Row* find(const std::vector<testing::Row>& rows, const std::string& path) {
    for (const auto& r : rows)
      if (r.path == path) return &r;
    return nullptr;
  }
  // The score of `name` matched alone with the search's configuration for `query`.
  static std::uint16_t name_score(const std::string& query, const std::string& name) {
    const std::vector<std::string_view> texts{query};
    // The typo budget is a quarter of the query's bytes, held between 2 and 6: the 6-byte srmain
    // gives 6 / 4 = 1, raised to 2. It has to agree with the budget of the real search, or the
    // re-match bonus computed from this score could differ.
    auto m = part_matcher(query, search_matcher_config(texts, static_cast<std::uint16_t>(std::clamp<std::size_t>(query.size() / 4, 2, 6))));
    auto r = fuzzy::match_one(*m.kind.single(), name, 0);
    return r ? r->score : 0;
  }
};

// The file-name rules as a table: query, path, expected match type, and how the file-name bonus follows from
// the base score (and, for a re-match, the name's own score).
TEST_F(FileScoringTest, MatchTypesAndFileNameBonuses) {
  enum class Bonus { Exact, Fuzzy, Rematch, Special, None };
  struct Case {
    std::string query, path;
    std::string_view type;
    Bonus bonus;
    bool exact;
  };
  // One letter can change the class: srmain is a file-name match whose bonus depends on matching
  // main.rs again, while srcmain is a path match and gets the special-name bonus.
  const Case cases[] = {
      {"main.rs", "src/main.rs", match_type::kExactFilename, Bonus::Exact, true},
      {"main.rs", "lib/MAIN.RS", match_type::kExactFilename, Bonus::Exact, true},
      {"lib.rs", "src/lib.rs", match_type::kExactFilename, Bonus::Exact, true},
      {"domain", "src/domain.rs", match_type::kFuzzyFilename, Bonus::Fuzzy, false},
      {"srmain", "src/main.rs", match_type::kFuzzyFilename, Bonus::Rematch, false},
      {"srcmain", "src/main.rs", match_type::kFuzzyPath, Bonus::Special, false},
      {"src/li", "src/lib.rs", match_type::kFuzzyPath, Bonus::Special, false},
      {"src/li", "src/Lib.rs", match_type::kFuzzyPath, Bonus::None, false},
      {"src/main", "src/main.rs", match_type::kFuzzyPath, Bonus::Special, false},
      {"src/domain", "src/domain.rs", match_type::kFuzzyPath, Bonus::None, false},
      {"src/main.rs", "src/main.rs", match_type::kExactPath, Bonus::Special, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + " / " + c.path);
    const auto rows = search(c.query);
    const testing::Row* r = find(rows, c.path);
    ASSERT_NE(r, nullptr);
    const Score& s = r->score;
    EXPECT_EQ(s.match_type, c.type);
    EXPECT_EQ(s.exact_match, c.exact);
    const std::int32_t base = s.base_score;
    // The expected bonuses are fractions of the base, so a base of 0 would let them pass by
    // comparing 0 with 0.
    ASSERT_GT(base, 0);
    switch (c.bonus) {
      // The division comes first, so the value is rounded down before it is doubled: base 104
      // gives 2 * 20 = 40, not 41.
      case Bonus::Exact: EXPECT_EQ(s.filename_bonus, 2 * (base / 5)); break;
      // A sixth of the base, with a cap of 30 that is reached from base 180 on.
      case Bonus::Fuzzy: EXPECT_EQ(s.filename_bonus, std::min(base / 6, 30)); break;
      case Bonus::Rematch: {
        // A full name score is 16 per query byte, 96 for srmain. With base 120 and a name score of
        // 72 the bonus is 20 * 72 / 96 = 15; the inner min keeps a higher name score from lifting
        // it above the plain fuzzy bonus.
        const std::uint32_t full = 16 * c.query.size();
        const std::uint32_t sname = name_score(c.query, c.path.substr(c.path.rfind('/') + 1));
        ASSERT_GT(sname, 0u);
        EXPECT_EQ(s.filename_bonus,
                  static_cast<std::int32_t>(std::min(base / 6, 30) * std::min(sname, full) / full));
        break;
      }
      case Bonus::Special:
        EXPECT_EQ(s.filename_bonus, base / 20);
        EXPECT_EQ(s.special_filename_bonus, base / 20);
        break;
      case Bonus::None: EXPECT_EQ(s.filename_bonus, 0); break;
    }
    if (c.bonus != Bonus::Special) { EXPECT_EQ(s.special_filename_bonus, 0); }
    // The special bonus is counted once; an 11-byte path-like query that is the whole path aligns fully.
    EXPECT_EQ(s.path_alignment_bonus, c.query == "src/main.rs" ? base : 0);
    EXPECT_EQ(s.total, base + s.filename_bonus + s.path_alignment_bonus);
  }
  // This index leaves out lib/MAIN.RS, which is also an exact name for main.rs and would compete
  // for the first row.
  const TestIndex plain{{"src/main.rs", "src/lib.rs", "src/domain.rs", "tests/main_test.rs"}};
  EXPECT_EQ(search_in(plain, "main.rs").front().path, "src/main.rs");
  // Smart case: a query with capitals matches case-sensitively; the exact-name test itself ignores ASCII case.
  EXPECT_EQ(search("MAIN.RS").front().path, "lib/MAIN.RS");
  EXPECT_EQ(search("MAIN.RS").front().score.match_type, match_type::kExactFilename);
}

// The helper compares a bare name as a whole and with case: x/lib.rs fails, so a caller has to cut
// off the directory first.
TEST(SpecialFileName, ExactNamesOnly) {
  for (std::string_view n : {"mod.rs", "lib.rs", "main.c", "main.rs", "main.go", "main.rb", "index.js", "index.ts",
                             "index.rb", "index.jsx", "index.tsx", "index.mjs", "index.cjs", "index.vue",
                             "index.php", "__init__.py", "__main__.py"})
    EXPECT_TRUE(is_special_filename(n)) << n;
  for (std::string_view n : {"Lib.rs", "lib.r", "main.py", "index.html", "__init__.pyc", "", "x/lib.rs"})
    EXPECT_FALSE(is_special_filename(n)) << n;
}

// The penalty counts only the levels to climb from the current directory to the common ancestor.
// From src/a/b to src/a/d that is one level, b, so the result is -1; the step down into d costs
// nothing.
TEST(DistancePenalty, LevelsBelowTheCommonAncestorCappedAt20) {
  const auto cur = current_dir_of("src/a/b/c.rs").components;
  EXPECT_EQ(cur.size(), 3u);
  EXPECT_EQ(directory_distance_penalty(cur, "src/a/d/"), -1);
  EXPECT_EQ(directory_distance_penalty(cur, ""), -3);
  EXPECT_EQ(directory_distance_penalty(cur, "src/a/b/"), 0);
  // Empty and "." components are skipped, so this is the same directory as src/a/b.
  EXPECT_EQ(directory_distance_penalty(cur, "src//a/./b"), 0);
  std::string deep = "x/";
  for (int i = 0; i < 25; ++i) deep += "d/";
  // The current directory has 26 components and shares none with y/, so the uncapped penalty would
  // be -26.
  EXPECT_EQ(directory_distance_penalty(current_dir_of(deep + "f.rs").components, "y/"), -20);
  EXPECT_TRUE(current_dir_of("top.rs").components.empty());
  // The leading slash counts as a component of its own, so /abs and abs/ have nothing in common
  // and both levels are charged.
  EXPECT_EQ(directory_distance_penalty(current_dir_of("/abs/f").components, "abs/"), -2);
}

// Every other term on a hand-made match against fixture files.
class ScoreTermsTest : public ::testing::Test {
 protected:
  std::unique_ptr<ThreadPool> pool = testing::make_pool(1);
  TestIndex index{{"src/main.rs", "src/lib.rs", "tests/main_test.rs", "main.rs", "src/components/button/index.tsx",
                   "docs/readme.md"}};
  Query query = Query::parse("zz");
  // Built from `query` and `pool`, so it must be declared after them: members are initialized in
  // declaration order.
  ScoreContext ctx = testing::context_for(query, *pool);
  ScoreBuffers buffers;

  Score score(const std::string& path, std::uint16_t base, bool with_distance = false, std::uint16_t end_column = 0,
              std::span<const std::string_view> texts = {}) {
    const FileItem& f = index.file(path);
    std::vector<std::string_view> t(texts.begin(), texts.end());
    if (t.empty()) t.push_back("zz");
    // The view is made anew on each call, so a test can change `ctx` between two calls and see the
    // effect.
    const QueryView view = make_query_view(ctx, t, 0, search_matcher_config(t, 2), 100000);
    // The base score and end column come from the caller, so the path need not contain the query
    // text at all.
    const fuzzy::Match m{0, base, end_column, false};
    return with_distance ? score_file_with_distance(view, buffers, m, f, index.sync->view_for(f)).score
                         : score_file(view, buffers, m, f, index.sync->view_for(f)).score;
  }
};

TEST_F(ScoreTermsTest, FrecencyAndGit) {
  FileItem& f = index.file("docs/readme.md");
  f.access_frecency = 3;
  f.modification_frecency = 2;
  EXPECT_EQ(score("docs/readme.md", 100).frecency_boost, 5);
  // This stays set for the rest of the test, which is why the final total holds no frecency
  // although the file still has 5.
  ctx.exclude_frecency = true;
  EXPECT_EQ(score("docs/readme.md", 100).frecency_boost, 0);
  // The last value leaves the file with a status that earns no boost, so the total below is just
  // the base of 100 plus the recency of 7.
  for (auto [bits, boost] : {std::pair{0x100u, 15}, {0x80u, 15}, {0x1u, 15}, {0x200u, 0}, {0x4000u, 0}}) {
    f.git_status = bits;
    EXPECT_EQ(score("docs/readme.md", 100).git_status_boost, boost) << bits;
  }
  f.git_recency = 7;
  const Score s = score("docs/readme.md", 100);
  EXPECT_EQ(s.git_recency_boost, 7);
  EXPECT_EQ(s.total, 100 + 7);
}

TEST_F(ScoreTermsTest, ComboBoostIsAPlainSuffixMatch) {
  // The entry has a count of 4. At or above the minimum the boost is count times multiplier, 4 *
  // 100 = 400; below it the boost drops to 20, and a minimum of 0 gives 1000 instead of 400.
  ctx.last_query_entry = QueryHistoryEntry{"/work/repo/src/main.rs", 4, 0};
  ctx.combo_boost_multiplier = 100;
  ctx.min_combo_count = 3;
  EXPECT_EQ(score("src/main.rs", 50).combo_match_boost, 400);
  // No directory boundary is needed: main.rs at the root also ends the stored path and gets the
  // full boost.
  EXPECT_EQ(score("main.rs", 50).combo_match_boost, 400);
  EXPECT_EQ(score("src/lib.rs", 50).combo_match_boost, 0);
  ctx.min_combo_count = 5;
  EXPECT_EQ(score("src/main.rs", 50).combo_match_boost, 20);
  ctx.min_combo_count = 0;
  EXPECT_EQ(score("src/main.rs", 50).combo_match_boost, 1000);
  const Score s = score("src/main.rs", 50);
  EXPECT_EQ(s.total, 50 + s.filename_bonus + 1000);
  // A suffix that starts inside a character does not count.
  ctx.last_query_entry = QueryHistoryEntry{"/w/\xC3\xA9main.rs", 4, 0};
  EXPECT_EQ(score("main.rs", 50).combo_match_boost, 1000);
  ctx.last_query_entry = QueryHistoryEntry{"/w/\xC3\xA9" "ain.rs", 4, 0};
  EXPECT_EQ(score("main.rs", 50).combo_match_boost, 0);
}

TEST_F(ScoreTermsTest, PathAlignmentNeedsALongPathLikeQuery) {
  const std::vector<std::string_view> long_q{"components/button/index.tsx"};
  // End column 30 is the last byte of the 31-byte path. The whole query lines up with the path's
  // tail, so the bonus equals the base.
  EXPECT_EQ(score("src/components/button/index.tsx", 90, false, 30, long_q).path_alignment_bonus, 90);
  const std::vector<std::string_view> short_q{"button/ind"};
  // This query has a slash but only 10 bytes, one too few for the bonus.
  EXPECT_EQ(score("src/components/button/index.tsx", 90, false, 30, short_q).path_alignment_bonus, 0);
  const std::vector<std::string_view> not_path{"componentsbuttonindex.tsx"};
  EXPECT_EQ(score("src/components/button/index.tsx", 90, false, 30, not_path).path_alignment_bonus, 0);
}

TEST_F(ScoreTermsTest, DistanceAndCurrentFile) {
  ctx.current_file = "src/main.rs";
  const Score self = score("src/main.rs", 101, true);
  // A quarter of the base, rounded toward zero: 101 / 4 = 25.
  EXPECT_EQ(self.current_file_penalty, -25);
  EXPECT_EQ(self.distance_penalty, 0);
  const Score other = score("tests/main_test.rs", 101, true);
  EXPECT_EQ(other.distance_penalty, -1);
  EXPECT_EQ(other.current_file_penalty, 0);
  EXPECT_EQ(other.total, 100);
  EXPECT_EQ(score("src/main.rs", 101, false).current_file_penalty, 0);  // the plain form has no distance terms
}

TEST_F(ScoreTermsTest, TotalsSaturate) {
  ctx.last_query_entry = QueryHistoryEntry{"main.rs", 4000000000u, 0};
  ctx.combo_boost_multiplier = 4000000000u;
  // A minimum of 1 keeps the entry on the count-times-multiplier rule, so the product itself has
  // to saturate.
  ctx.min_combo_count = 1;
  FileItem& f = index.file("main.rs");
  f.access_frecency = std::numeric_limits<std::int16_t>::max();
  f.modification_frecency = std::numeric_limits<std::int16_t>::max();
  const Score s = score("main.rs", 65535);
  // The product is clamped before the division: 65535 * 65534 is above the 32-bit maximum, so the
  // boost is that maximum over 100, not the true product over 100.
  EXPECT_EQ(s.frecency_boost, std::numeric_limits<std::int32_t>::max() / 100);
  EXPECT_EQ(s.combo_match_boost, std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(s.total, std::numeric_limits<std::int32_t>::max());
}

}  // namespace
}  // namespace quarn_search::score
