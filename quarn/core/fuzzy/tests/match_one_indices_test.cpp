/*
 * Checks the single-haystack form with positions for one needle, mostly without a typo limit. In
 * that case a haystack gets a record even when nothing matches, with score 0 and no positions. Up
 * to 1024 bytes the matrix finds the best alignment, and above that the greedy matcher takes over,
 * which can change both score and positions. Positions are byte offsets with the highest first,
 * also where scoring counts characters.
 */
#include <gtest/gtest.h>

#include "quarn/core/fuzzy/fuzzy.h"
#include "quarn/core/fuzzy/tests/test_support.h"

namespace quarn_search::neo_plinket {
namespace {

using test::fuzzy_kind;
using test::P;

struct Expect {
  std::string needle, hay;
  bool unicode;
  unsigned score;
  std::vector<std::uint32_t> positions;
  bool exact = false;
};

TEST(MatchOneIndices, WithoutTypoLimitEveryWidth) {
  // The lengths are 1024 and 1025 bytes. The matrix finds the closing "ab" after "_": 2 * 16 + 4 =
  // 36. One byte more and the greedy matcher keeps the a at byte 0; the long gap takes the score
  // down to 0, and the b's case bonus leaves 4.
  const std::string a1020 = std::string("a") + std::string(1020, 'x') + "_ab";
  const std::string a1021 = std::string("a") + std::string(1021, 'x') + "_ab";
  const Expect cases[] = {
      {"foo", "foo", false, 68, {2, 1, 0}, true},
      {"foo", "Foo", false, 56, {2, 1, 0}, false},
      {"ab", "ba", false, 28, {0}},
      {"ab", a1020, false, 36, {1023, 1022}},  // 1024 bytes: the matrix
      {"ab", a1021, false, 4, {1024, 0}},      // 1025 bytes: the greedy matcher
      {"foo", std::string(1100, 'x'), false, 0, {}},
      {"foo", std::string(1100, 'x') + "foo", false, 48, {1102, 1101, 1100}},
      {"ab", "", false, 0, {}},
      {"é", "é", true, 36, {1, 0}, true},
      {"É", "é", true, 24, {1, 0}},
      {"ab", "a😀😀b", true, 38, {9, 0}},
      {"ab", "aéb", true, 39, {3, 0}},
  };
  for (const Expect& e : cases) {
    for (LaneWidth width : {LaneWidth::U8, LaneWidth::U16}) {
      // In Unicode mode a gap counts characters: the two emoji in "a😀😀b" cost 5 + 1, so the score
      // is 28 - 6 + 16 = 38, while the b is reported at byte 9.
      SingleKind k = fuzzy_kind(e.needle, width, e.unicode);
      auto r = match_one_indices(k, e.hay, 7);
      ASSERT_TRUE(r) << e.needle;
      EXPECT_EQ(r->index, 7u);
      EXPECT_EQ(r->score, e.score) << e.needle << " / " << e.hay.size();
      EXPECT_EQ(r->indices, e.positions) << e.needle << " / " << e.hay.size();
      EXPECT_EQ(r->exact, e.exact) << e.needle;
    }
  }
}

TEST(MatchOneIndices, ExactBonusSaturates) {
  ScoringWeights w = kDefaultWeights;
  w.exact_match_bonus = 65535;
  SingleKind k = fuzzy_kind("a", LaneWidth::U16, false, w);
  auto r = match_one_indices(k, "a", 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->score, 65535);
  EXPECT_TRUE(r->exact);
}

TEST(MatchOneIndices, DefaultLaneWidthForLongNeedle) {
  MatcherConfig config;
  Needle n;
  n.text = std::string(20, 'a');
  MatcherKind kind = MatcherKind::from_needles({n}, config);
  // Twenty characters with the start bonus make 20 * 16 + 12 = 332, too much for eight bits, and
  // the default choice is the 16-bit kind. The exact bonus of 8 brings the score to 340.
  ASSERT_EQ(kind.tag(), KindTag::Fuzzy16);
  auto r = match_one_indices(*kind.single(), std::string(20, 'a'), 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->score, 340);
  EXPECT_EQ(r->indices.size(), 20u);
  EXPECT_TRUE(r->exact);
}

TEST(MatchOneIndices, MinimumLengthGate) {
  // With a typo limit the gate is needle characters minus the limit; the limited kernels themselves are not
  // part of this library yet, so the gate is checked on a kind whose minimum is set by hand.
  SingleKind k = fuzzy_kind("abcd", LaneWidth::U8);
  // Two bytes fall below the minimum and give no record. Three unrelated bytes pass and get score
  // 0, so the gate looks at the length alone.
  k.fuzzy()->min_haystack_len = 3;
  EXPECT_FALSE(match_one_indices(k, "ab", 0));
  auto r = match_one_indices(k, "xyz", 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->score, 0);
  EXPECT_TRUE(r->indices.empty());
}

using MatchOneIndicesDeathTest = ::testing::Test;

TEST(MatchOneIndicesDeathTest, LiteralKindInFuzzyModeStops) {
  MatcherConfig config;
  config.match_mode = static_cast<std::uint8_t>(MatchMode::Exact);
  Needle n;
  n.text = "abc";
  SingleKind lit = build_single_kind(n, config);
  lit.literal()->mode = MatchMode::Fuzzy;
  EXPECT_DEATH(match_one_indices(lit, "abc", 0), "fuzzy matching does not use the literal backend");
}

}  // namespace
}  // namespace quarn_search::neo_plinket
