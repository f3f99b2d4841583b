// Entry forms and list drivers: the examples of the score-only, with-positions and list forms, literal
// matching in every mode, several needles, and the result order.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "quarn/core/fuzzy/construction.h"
#include "quarn/core/fuzzy/entry/list_drivers.h"
#include "quarn/core/fuzzy/fuzzy.h"
#include "quarn/core/fuzzy/entry/multi.h"
#include "quarn/core/fuzzy/literal.h"
#include "quarn/core/fuzzy/tests/test_support.h"

namespace quarn_search::neo_plinket {
namespace {

using test::P;

// The tests fill this with designated initializers, which C++20 accepts in declaration order, so
// moving a field breaks calls such as {.typos = 0, .width = w}. An empty typos means no limit,
// which is a different search from a limit of 0: "zzz" is then still returned for "foo", with
// score 0. An empty width leaves the lane width to build_single_kind.
struct KindSpec {
  std::optional<std::uint16_t> typos{};
  MatchMode mode = MatchMode::Fuzzy;
  CaseMatching cm = CaseMatching::Ignore;
  TextMode text = TextMode::Ascii;
  std::optional<LaneWidth> width{};
  ScoringWeights weights = kDefaultWeights;
};

// MatcherConfig holds plain numbers where KindSpec holds optionals and enums. A missing limit
// becomes has_max_typos 0 with max_typos 0, so the flag and not the number tells "no limit" from
// "no typos". The width does not travel in the config; kind_of hands it over separately.
MatcherConfig config_of(const KindSpec& s) {
  MatcherConfig c;
  c.has_max_typos = s.typos ? 1 : 0;
  c.max_typos = s.typos.value_or(0);
  c.case_matching = static_cast<std::uint8_t>(s.cm);
  c.text_mode = static_cast<std::uint8_t>(s.text);
  c.match_mode = static_cast<std::uint8_t>(s.mode);
  c.weights = s.weights;
  return c;
}

// Goes straight to build_single_kind instead of make_matcher, so that a test can force a lane
// width and call the single-needle forms.
SingleKind kind_of(const std::string& needle, const KindSpec& s = {}) {
  Needle n;
  n.text = needle;
  return build_single_kind(n, config_of(s), s.width);
}

Needle needle(const std::string& text, bool negated = false) {
  Needle n;
  n.text = text;
  n.negated = negated;
  return n;
}

// The views borrow the strings of v, so v has to live until the matching call has returned. A
// temporary list works inside one expression, because its strings live to the end of it.
std::vector<std::string_view> views(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// Index, score, exact and positions of every record of a list-with-positions run.
struct Rec {
  std::uint32_t index;
  unsigned score;
  bool exact;
  std::vector<std::uint32_t> positions;
  // Compares the four fields together, so one EXPECT_EQ on two vectors checks the record count,
  // the order and the contents.
  friend bool operator==(const Rec&, const Rec&) = default;
};
std::vector<Rec> recs(const std::vector<MatchIndices>& v) {
  std::vector<Rec> out;
  for (const auto& m : v) out.push_back({m.index, m.score, m.exact, m.indices});
  return out;
}

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of Rec. Without it a failed comparison would show raw bytes.
void PrintTo(const Rec& r, std::ostream* os) {
  *os << "{" << r.index << ", " << r.score << ", " << r.exact << ", [";
  for (auto p : r.positions) *os << p << " ";
  *os << "]}";
}

// Both lane widths must give the same records. With the default weights a matched character counts
// 12, plus 4 when its case agrees, and a match at byte 0 adds 12. This form returns records in
// list order, not by score: 32 at index 2 stands before 43 at index 3.
TEST(IndexedKernels, TypoLimitExamplesInBothWidths) {
  for (LaneWidth w : {LaneWidth::U8, LaneWidth::U16}) {
    SCOPED_TRACE(static_cast<int>(w));
    std::vector<std::string> hs{"ab", "AB", "xab", "a_b", "ba", ""};
    // "ab" is 2 * 16 + 12 for the start + 8 for the exact match = 52. "AB" loses the case and
    // exact bonuses: 2 * 12 + 12 = 36. "a_b" is 28 for the a, less 5 for a gap of one, plus 16 + 4
    // for a b after a delimiter = 43. "ba" and the empty string give no record.
    SingleKind k0 = kind_of("ab", {.typos = 0, .width = w});
    EXPECT_EQ(recs(match_list_indices_single(k0, views(hs))),
              (std::vector<Rec>{{0, 52, true, P({1, 0})}, {1, 36, false, P({1, 0})}, {2, 32, false, P({2, 1})},
                                {3, 43, false, P({2, 0})}}));

    std::vector<std::string> abc{"axc", "ac", "xyz"};
    // A typo may be a replaced or a missing character, at different costs. "axc" is 28 + 16 - 6 =
    // 38 and "ac" is 28 + 16 - 5 = 39. "xyz" shares no character and drops out.
    SingleKind k1 = kind_of("abc", {.typos = 1, .width = w});
    EXPECT_EQ(recs(match_list_indices_single(k1, views(abc))),
              (std::vector<Rec>{{0, 38, false, P({2, 0})}, {1, 39, false, P({1, 0})}}));
    SingleKind k0abc = kind_of("abc", {.typos = 0, .width = w});
    EXPECT_TRUE(match_list_indices_single(k0abc, views(abc)).empty());
    // Two of the three characters may be missing, so "c" alone passes. It stands at byte 0 and
    // gets 16 + 12 = 28; the missing a and b in front of it cost nothing.
    SingleKind k2 = kind_of("abc", {.typos = 2, .width = w});
    EXPECT_EQ(recs(match_list_indices_single(k2, views(std::vector<std::string>{"c"}))),
              (std::vector<Rec>{{0, 28, false, P({0})}}));

    std::vector<std::string> ones{"a", "A", "x", ""};
    // One needle character with one typo allowed asks nothing of the haystack, so "x" and "" give
    // records with score 0 and no positions.
    SingleKind a1 = kind_of("a", {.typos = 1, .width = w});
    EXPECT_EQ(recs(match_list_indices_single(a1, views(ones))),
              (std::vector<Rec>{{0, 36, true, P({0})}, {1, 24, false, P({0})}, {2, 0, false, {}}, {3, 0, false, {}}}));

    std::vector<std::string> axa{"a", "x", "a"};
    SingleKind a0 = kind_of("a", {.typos = 0, .width = w});
    // The index is the place in the input list, so the skipped "x" leaves a hole: 0, then 2. With
    // one typo allowed the same list gives all three records.
    auto r0 = match_list_indices_single(a0, views(axa));
    ASSERT_EQ(r0.size(), 2u);
    EXPECT_EQ(r0[0].index, 0u);
    EXPECT_EQ(r0[1].index, 2u);
    EXPECT_EQ(match_list_indices_single(a1, views(axa)).size(), 3u);
  }
}

TEST(ScoreForms, WindowAndEndColumn) {
  for (LaneWidth w : {LaneWidth::U8, LaneWidth::U16}) {
    SingleKind k = kind_of("abc", {.typos = 0, .width = w});
    // First candidate at byte 5: the span starts at 4, no prefix bonus, the end column counts from byte 0.
    auto m = match_one(k, "xxxxxabc", 7);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->index, 7u);
    EXPECT_EQ(m->end_column, 7);
    EXPECT_FALSE(m->exact);
    // The form with positions has to agree with the score-only form. Positions run from the last
    // matched byte to the first, so the front one equals end_column. The index is the caller's
    // number handed back, and is 7 here independently of the column.
    auto with_positions = match_one_indices(k, "xxxxxabc", 7);
    ASSERT_TRUE(with_positions);
    EXPECT_EQ(with_positions->score, m->score);
    EXPECT_EQ(with_positions->indices, P({7, 6, 5}));

    SingleKind ab = kind_of("ab", {.typos = 0, .width = w});
    auto exact = match_one(ab, "ab", 0);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->score, 52);
    EXPECT_EQ(exact->end_column, 1);
    EXPECT_TRUE(exact->exact);
    EXPECT_FALSE(match_one(ab, "ba", 0));
    EXPECT_FALSE(match_one(ab, "", 0));
  }
}

TEST(ScoreForms, LongHaystackSpanDecidesGreedy) {
  SingleKind k = kind_of("ab", {.typos = 0});
  // 5000 bytes, but the candidate window is short: the matrix scores it.
  std::string hay = std::string(3000, 'x') + "_ab" + std::string(1997, 'y');
  // The a is at byte 3001, so the scored span begins one byte earlier, at the "_". That byte earns
  // the delimiter bonus: 2 * 16 + 4 = 36. A span cut at the a itself would lose it.
  auto m = match_one(k, hay, 0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->score, 36);
  EXPECT_EQ(m->end_column, 3002);
  // A window of 1025 bytes goes to the greedy matcher; positions and score follow it.
  std::string wide = "a" + std::string(1023, 'x') + "b";
  // The a at byte 0 and the b at byte 1024 span 1025 bytes, one more than the matrix takes. Both
  // forms have to switch at the same size, or the score and the positions would come from
  // different matchers.
  auto g = match_one_indices(k, wide, 0);
  auto gs = match_one(k, wide, 0);
  ASSERT_TRUE(g && gs);
  EXPECT_EQ(g->indices, P({1024, 0}));
  EXPECT_EQ(gs->score, g->score);
  EXPECT_EQ(gs->end_column, 1024);
}

TEST(ScoreForms, NeedleNotLongerThanBudgetMatchesEverything) {
  // With as many typos allowed as the needle has characters, all of them may be missing, so even
  // "" has to pass. The single and the list form must agree on this.
  SingleKind k = kind_of("ab", {.typos = 2});
  for (std::string h : {"", "zz", "ba"}) {
    auto m = match_one(k, h, 0);
    ASSERT_TRUE(m) << h;
  }
  std::vector<Match> out;
  std::vector<std::string> hs{"", "q", "ab"};
  match_list_single(k, views(hs), out);
  EXPECT_EQ(out.size(), 3u);
}

TEST(ScoreForms, WithoutBudgetEveryHaystackMatches) {
  for (LaneWidth w : {LaneWidth::U8, LaneWidth::U16}) {
    // No limit is set, so a haystack with nothing in common still gets a record with score 0.
    // "Foo" is 12 + 16 + 16 + 12 = 56: against the 68 of "foo" it lacks the case bonus of the F
    // and the exact bonus.
    SingleKind k = kind_of("foo", {.width = w});
    std::vector<Match> out{{99, 1, 1, false}};
    std::vector<std::string> hs{"foo", "Foo", "", "zzz"};
    match_list_single(k, views(hs), out);
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[0], (Match{99, 1, 1, false}));  // what the vector held stays in front
    EXPECT_EQ(out[1], (Match{0, 68, 2, true}));
    EXPECT_EQ(out[2], (Match{1, 56, 2, false}));
    EXPECT_EQ(out[3].score, 0);
    EXPECT_EQ(out[4].score, 0);
  }
}

TEST(ScoreForms, ExactBonusMayPassEightBitRange) {
  // Fuzzy8 matrix scores stop at 255, the reported score does not.
  ScoringWeights w{40, 0, 5, 1, 40, 0, 40, 8, 0};
  // The matrix part would pass 255 with these weights and is held there. The exact bonus of 8 is
  // added afterwards outside the eight-bit lanes, which gives 255 + 8 = 263.
  SingleKind k = kind_of("abc", {.cm = CaseMatching::Respect, .width = LaneWidth::U8, .weights = w});
  auto m = match_one(k, "abc", 0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->score, 263);
  EXPECT_TRUE(m->exact);
}

TEST(ScoreForms, EmptyListLeavesVectorAlone) {
  SingleKind k = kind_of("foo");
  // The list form appends and does not clear, so a caller that reuses a vector clears it first, as
  // NegatedNeedles does.
  std::vector<Match> out{{3, 4, 5, true}};
  match_list_single(k, {}, out);
  EXPECT_EQ(out.size(), 1u);
}

// ---- literal matching ----

struct LiteralCase {
  std::string needle, hay;
  MatchMode mode;
  CaseMatching cm;
  TextMode text;
  std::optional<unsigned> score;  // none: no match
  // Highest byte first, so the front entry doubles as the expected end column.
  std::vector<std::uint32_t> positions = {};
  bool exact = false;
  // With -1 the row states no column of its own; the column is still compared with the front
  // position.
  int end_column = -1;
};

// A literal needle has to appear as one unbroken run. Substring takes the best-scoring run and the
// earliest on a tie, Prefix and Suffix want it at one end, and Exact wants it to fill the
// haystack. The exact flag follows the case rule here: "BAR" is exact for "bar" under Ignore,
// while fuzzy matching reports "Foo" as not exact for "foo".
TEST(Literal, ExamplesInEveryMode) {
  using enum MatchMode;
  const auto I = CaseMatching::Ignore;
  const auto R = CaseMatching::Respect;
  const auto A = TextMode::Ascii;
  const auto U = TextMode::Unicode;
  // In "bar bar" the first run gets 48 + 12 for the start = 60 and beats the 52 of the second. In
  // "x.bar-bar" both reach 52 and the earlier wins. "fooBar" is 12 + 8 for the capital after a
  // small letter + 32 = 52. ASCII mode scores bytes, so "é" after "_" is 2 * 16 + 4 = 36. Unicode
  // mode scores characters, so "É" for "é" is 12 + 12 + 8 = 32, yet it still reports two byte
  // positions.
  const std::vector<LiteralCase> cases{
      {"bar", "foo_bar", Substring, I, A, 52, P({6, 5, 4}), false, 6},
      {"bar", "fooBar", Substring, I, A, 52, P({5, 4, 3}), false, 5},
      {"bar", "BAR", Substring, I, A, 56, P({2, 1, 0}), true, 2},
      {"bar", "bar bar", Substring, I, A, 60, P({2, 1, 0}), false, 2},
      {"bar", "x.bar-bar", Substring, I, A, 52, P({4, 3, 2}), false, 4},
      {"bar", "foobar_bar", Substring, I, A, 52, P({9, 8, 7})},
      {"ab", "xabyab", Substring, I, A, 32, P({2, 1})},
      {"ab", "xabxab", Substring, I, A, 32, P({2, 1})},
      {"ab", "xab_ab", Substring, I, A, 36, P({5, 4})},
      {"ab", "AB ab", Substring, I, A, 36, P({1, 0})},
      {"aa", "aaa", Substring, I, A, 44, P({1, 0})},
      {"Bar", "fooBar", Substring, R, A, 56, P({5, 4, 3})},
      {"1", "a-1", Substring, I, A, 20, P({2})},
      {"\xC3\xA9", "_\xC3\xA9", Substring, I, A, 36, P({2, 1})},
      {"foo", "foo", Exact, I, A, 68, P({2, 1, 0}), true, 2},
      {"foo", "FOO", Exact, I, A, 56, P({2, 1, 0}), true},
      {"foo", "Foo", Exact, I, A, 64, P({2, 1, 0}), true},
      {"foo", "FOO", Exact, R, A, std::nullopt},
      {"foo", "foox", Exact, I, A, std::nullopt},
      {"foo", "fo", Exact, I, A, std::nullopt},
      {"foo", "fooBar", Prefix, I, A, 60, P({2, 1, 0})},
      {"foo", "foobar", Prefix, I, A, 60, P({2, 1, 0})},
      {"bar", "barista", Prefix, I, A, 60, P({2, 1, 0}), false, 2},
      {"foo", "xfoo", Prefix, I, A, std::nullopt},
      {"foo", "barfoo", Suffix, I, A, 48, P({5, 4, 3})},
      {"bar", "fooBar", Suffix, I, A, 52, P({5, 4, 3})},
      {"bar", "foo_bar", Suffix, I, A, 52, P({6, 5, 4})},
      {"bar", "foobar", Suffix, I, A, 48, P({5, 4, 3}), false, 5},
      {"bar", "barista", Suffix, I, A, std::nullopt},
      {"a\xC3\xA9", "xA\xC3\x89_a\xC3\xA9", Substring, I, U, 36, P({7, 6, 5})},
      {"\xC3\xA9", "\xC3\x89", Exact, I, U, 32, P({1, 0}), true},
      {"\xC3\xA9", "\xC3\x89", Substring, I, U, 32, P({1, 0}), true},
      {"bar", "\xC3\xA9" "Bar", Substring, I, U, 44, P({4, 3, 2})},
      {"ab", "", Substring, I, A, std::nullopt},
      {"abc", "ab", Substring, I, U, std::nullopt},
  };
  for (const auto& c : cases) {
    // The typo limit has no effect on literal modes. No limit and limits of 0, 1 and 3 must give
    // one result, even where the limit reaches the needle length, a case that lets a fuzzy needle
    // match anything.
    for (std::optional<std::uint16_t> typos : {std::optional<std::uint16_t>{}, std::optional<std::uint16_t>{0},
                                               std::optional<std::uint16_t>{1}, std::optional<std::uint16_t>{3}}) {
      SCOPED_TRACE(c.needle + " in " + c.hay + " typos " + (typos ? std::to_string(*typos) : "none"));
      SingleKind k = kind_of(c.needle, {.typos = typos, .mode = c.mode, .cm = c.cm, .text = c.text});
      auto mi = match_one_indices(k, c.hay, 4);
      auto m = match_one(k, c.hay, 4);
      ASSERT_EQ(mi.has_value(), c.score.has_value());
      ASSERT_EQ(m.has_value(), c.score.has_value());
      // An expected miss ends here, since the checks below read c.score, mi, m and the front
      // position, all of them empty for such a row.
      if (!c.score) continue;
      EXPECT_EQ(mi->score, *c.score);
      EXPECT_EQ(mi->indices, c.positions);
      EXPECT_EQ(mi->exact, c.exact);
      EXPECT_EQ(mi->index, 4u);
      EXPECT_EQ(m->score, *c.score);
      EXPECT_EQ(m->exact, c.exact);
      // The column is the last byte of the last character, not its first: for "aé" found at byte 5
      // the é takes bytes 6 and 7, and the column is 7.
      EXPECT_EQ(m->end_column, c.positions.front());
      if (c.end_column >= 0) {
        EXPECT_EQ(m->end_column, c.end_column);
      }
    }
  }
}

TEST(Literal, LongHaystacksAndTails) {
  SingleKind k = kind_of("needle", {.mode = MatchMode::Substring});
  // Only in the last 15 bytes, length not a multiple of 16, and past 1024 bytes: searched in full.
  for (std::size_t pad : {0, 1, 9, 31, 3000, 70000}) {
    std::string hay = std::string(pad, 'x') + "_needle";
    auto m = match_one_indices(k, hay, 0);
    ASSERT_TRUE(m) << pad;
    EXPECT_EQ(m->indices.front(), pad + 6);
    // Six characters at 16 and 4 for the delimiter. With no padding the "_" is byte 0 and still
    // earns the 4, unlike in the greedy matcher, which wants text before the delimiter.
    EXPECT_EQ(m->score, 16 * 6 + 4);
    auto s = match_one(k, hay, 0);
    ASSERT_TRUE(s);
    // end_column stops at 65535 while positions keep their full value: with 70000 bytes of padding
    // the last position is 70006 and the column 65535.
    EXPECT_EQ(s->end_column, std::min<std::size_t>(pad + 6, 65535));
  }
}

TEST(Literal, ScoresSaturate) {
  // One matched character already reaches the 16-bit limit, so a sum that wrapped round instead of
  // stopping there would show as a different score.
  ScoringWeights w{65535, 0, 0, 0, 65535, 0, 65535, 65535, 0};
  SingleKind k = kind_of("ab", {.mode = MatchMode::Substring, .weights = w});
  auto m = match_one_indices(k, "ab", 0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->score, 65535);
}

// A miss uses up its index without giving a record, in both text modes and in both list forms.
TEST(Literal, ListFormsNumberEveryHaystack) {
  std::vector<std::string> hs{"zbar", "nothing", "bar"};
  for (TextMode t : {TextMode::Ascii, TextMode::Unicode}) {
    SingleKind k = kind_of("bar", {.mode = MatchMode::Substring, .text = t});
    std::vector<Match> out;
    match_list_single(k, views(hs), out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].index, 0u);
    EXPECT_EQ(out[1].index, 2u);
    auto idx = match_list_indices_single(k, views(hs));
    ASSERT_EQ(idx.size(), 2u);
    EXPECT_EQ(idx[1].index, 2u);
    EXPECT_EQ(idx[1].indices, P({2, 1, 0}));
  }
}

using LiteralDeathTest = ::testing::Test;
// Building in Fuzzy mode would not give a literal kind, so the mode is changed after the build to
// reach the check. A suite name that ends in DeathTest makes GoogleTest run it ahead of the
// ordinary suites.
TEST(LiteralDeathTest, FuzzyModeStopsEveryForm) {
  SingleKind k = kind_of("abc", {.mode = MatchMode::Substring});
  k.literal()->mode = MatchMode::Fuzzy;
  EXPECT_DEATH(match_one(k, "abc", 0), "fuzzy matching does not use the literal backend");
}

// ---- list drivers ----

TEST(ListDrivers, EmptyListsGiveNothing) {
  Matcher empty = make_matcher({}, MatcherConfig{});
  Matcher single = make_matcher({needle("ab")}, MatcherConfig{});
  Matcher multi = make_matcher({needle("ab"), needle("cd")}, MatcherConfig{});
  for (Matcher* m : {&empty, &single, &multi}) {
    std::vector<Match> out;
    // match_list gets the kind alone and so returns list order; match_list_indices gets the whole
    // matcher, because it also applies the result order.
    match_list(m->kind, {}, out);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(match_list_indices(*m, {}).empty());
  }
}

// Without needles each haystack passes with score 0 and no positions. All scores tie, so the list
// shows how an order treats ties: 0, 2 and 4 keep the list order, 1 and 3 turn it round.
TEST(ListDrivers, EmptyKindOrders) {
  std::vector<std::string> hs{"a", "b", "c"};
  for (auto [order, expect] : std::vector<std::pair<std::uint8_t, std::vector<std::uint32_t>>>{
           {0, {0, 1, 2}}, {1, {2, 1, 0}}, {2, {0, 1, 2}}, {3, {2, 1, 0}}, {4, {0, 1, 2}}}) {
    MatcherConfig c;
    c.result_order = order;
    Matcher m = make_matcher({}, c);
    auto r = match_list_indices(m, views(hs));
    std::vector<std::uint32_t> got;
    for (auto& x : r) {
      got.push_back(x.index);
      EXPECT_EQ(x.score, 0);
      EXPECT_TRUE(x.indices.empty());
    }
    EXPECT_EQ(got, expect) << int(order);
    std::vector<Match> out;
    match_list(m.kind, views(hs), out);
    EXPECT_EQ(out.size(), 3u);
    EXPECT_EQ(out[2], (Match{2, 0, 0, false}));
  }
}

// With scores 5, 7, 5, order 0 sorts by score and keeps ties in list order, giving 1, 0, 2. Order
// 1 sorts by score with later ties first, giving 1, 2, 0. Orders 2 and 4 give the list order, and
// 3 its reverse.
TEST(ListDrivers, ResultOrderIsStable) {
  auto make = [] {
    std::vector<MatchIndices> v(3);
    for (std::uint32_t i = 0; i < 3; ++i) v[i].index = i;
    v[0].score = 5;
    v[1].score = 7;
    v[2].score = 5;
    return v;
  };
  for (auto [order, expect] : std::vector<std::pair<std::uint8_t, std::vector<std::uint32_t>>>{
           {0, {1, 0, 2}}, {1, {1, 2, 0}}, {2, {0, 1, 2}}, {3, {2, 1, 0}}, {4, {0, 1, 2}}}) {
    // Sorting happens in place, so each order starts from a fresh vector.
    auto v = make();
    apply_result_order(v, order);
    std::vector<std::uint32_t> got;
    for (auto& x : v) got.push_back(x.index);
    EXPECT_EQ(got, expect) << int(order);
  }
}

TEST(ListDrivers, OrderOfRealScores) {
  // The scores run against the list order, 48 for "xfoo" and 48 + 12 = 60 for "foo.rs", so sorting
  // by score and keeping the list order put different records first.
  std::vector<std::string> hs{"xfoo", "foo.rs"};
  for (auto [order, first] : std::vector<std::pair<std::uint8_t, std::uint32_t>>{{4, 0}, {0, 1}, {3, 1}, {1, 1}}) {
    MatcherConfig c;
    c.has_max_typos = 1;
    c.max_typos = 0;
    c.result_order = order;
    Matcher m = make_matcher({needle("foo")}, c);
    auto r = match_list_indices(m, views(hs));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].index, first) << int(order);
    // Finds the record by its index, because its place depends on the order being tested.
    EXPECT_EQ(r[r[0].index == 0 ? 0 : 1].score, 48);
    EXPECT_EQ(r[r[0].index == 1 ? 0 : 1].score, 60);
  }
}

TEST(ListDrivers, MultiNarrowsAndCombines) {
  MatcherConfig c;
  c.has_max_typos = 1;
  c.max_typos = 0;
  // A haystack has to match both needles. The scores add up and the larger end column counts:
  // "foo_bar" gives 60 + 52 = 112, and columns 2 and 6 give 6.
  Matcher m = make_matcher({needle("foo"), needle("bar")}, c);
  std::vector<std::string> hs{"foo_bar", "foo", "bar", "bar/foo"};
  std::vector<Match> out;
  match_list(m.kind, views(hs), out);
  ASSERT_EQ(out.size(), 2u);
  // Matching each needle on its own gives the expected parts, so the sum is checked against
  // match_one and not against fixed numbers.
  SingleKind foo = kind_of("foo", {.typos = 0, .cm = CaseMatching::Smart});
  SingleKind bar = kind_of("bar", {.typos = 0, .cm = CaseMatching::Smart});
  for (const Match& r : out) {
    auto a = match_one(foo, hs[r.index], 0);
    auto b = match_one(bar, hs[r.index], 0);
    EXPECT_EQ(r.score, a->score + b->score);
    EXPECT_EQ(r.end_column, std::max(a->end_column, b->end_column));
    EXPECT_FALSE(r.exact);
  }
  EXPECT_EQ(out[0].index, 0u);
  EXPECT_EQ(out[1].index, 3u);

  // The same through the walk with positions: the union, highest first.
  auto idx = match_list_indices(m, views(hs));
  ASSERT_EQ(idx.size(), 2u);
  EXPECT_EQ(idx[0].indices, P({6, 5, 4, 2, 1, 0}));
  EXPECT_EQ(idx[0].score, out[0].score);
}

TEST(ListDrivers, NegatedNeedles) {
  MatcherConfig c;
  c.has_max_typos = 1;
  c.max_typos = 0;
  // Only negated needles: every haystack none of them matches, score 0.
  Matcher neg = make_matcher({needle("bar", true)}, c);
  std::vector<std::string> hs{"foo", "xbarx", "baz"};
  std::vector<Match> out;
  match_list(neg.kind, views(hs), out);
  EXPECT_EQ(out, (std::vector<Match>{{0, 0, 0, false}, {2, 0, 0, false}}));
  auto idx = match_list_indices(neg, views(hs));
  ASSERT_EQ(idx.size(), 2u);
  EXPECT_EQ(idx[1].index, 2u);
  EXPECT_TRUE(idx[1].indices.empty());

  // A plain and a negated needle: a haystack both match is skipped, and later indices are not renumbered.
  Matcher both = make_matcher({needle("foo"), needle("bar", true)}, c);
  std::vector<std::string> hs2{"foo_bar", "foo", "bar", "xfoo"};
  out.clear();
  match_list(both.kind, views(hs2), out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].index, 1u);
  EXPECT_EQ(out[1].index, 3u);
  auto walk = match_list_indices(both, views(hs2));
  ASSERT_EQ(walk.size(), 2u);
  EXPECT_EQ(walk[0].index, 1u);
  EXPECT_EQ(walk[1].index, 3u);
  // The negated needle adds nothing to the record, so "foo" keeps the exact flag of the plain
  // needle. Its higher score also keeps it ahead of "xfoo" in the sorted walk.
  EXPECT_TRUE(walk[0].exact);
}

TEST(Multi, PositionsUnionAndScoreCap) {
  std::vector<std::uint32_t> p{1, 7, 3, 7, 2, 9};
  sort_unique_positions(p);
  EXPECT_EQ(p, P({9, 7, 3, 2, 1}));
  std::vector<std::uint32_t> many;
  // The values 0 to 19 come twice and 20 to 29 once, so 30 of the 50 remain, highest first.
  for (std::uint32_t i = 0; i < 50; ++i) many.push_back(i % 30);
  sort_unique_positions(many);
  ASSERT_EQ(many.size(), 30u);
  EXPECT_EQ(many.front(), 29u);
  EXPECT_EQ(many.back(), 0u);

  ScoringWeights w{20000, 0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<SingleKind> kinds{kind_of("ab", {.mode = MatchMode::Substring, .weights = w}),
                                kind_of("bc", {.mode = MatchMode::Substring, .weights = w})};
  // Each needle scores 2 * 20000 = 40000, and the sum of 80000 is held at 65535. Byte 1 belongs to
  // both matches and is listed once.
  auto r = match_one_indices_multi(kinds, reinterpret_cast<const std::uint8_t*>("abc"), 3, 5);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->score, 65535);
  EXPECT_EQ(r->indices, P({2, 1, 0}));
  EXPECT_EQ(r->index, 5u);

  std::vector<std::string> none;
  MultiIndicesWalk walk(kinds, views(none));
  EXPECT_FALSE(walk.next());
}

using ListDriversDeathTest = ::testing::Test;
TEST(ListDriversDeathTest, TooManyHaystacksAreRefused) {
  // A count of 2^32 - 1 is the largest accepted and simply returns; one more ends the process. The
  // expected message is a regular expression, hence the escaped brackets.
  check_haystack_count(4294967295ull);
  EXPECT_DEATH(check_haystack_count(4294967296ull),
               "too many items in haystack, will overflow the u32 index: 4294967296 > 4294967295 \\(index offset: 0\\)");
}

}  // namespace
}  // namespace quarn_search::neo_plinket
