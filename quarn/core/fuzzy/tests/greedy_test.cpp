/*
 * Checks the matcher that walks the haystack once and takes the first byte that fits each needle
 * byte, without looking for a better place later. The local wrapper turns strings into byte
 * pointers and lengths and supplies default weights, and the tests compare the score and the
 * positions, which run upwards here. The matcher works on bytes, so a two-byte character gives two
 * positions.
 */
#include <gtest/gtest.h>

#include "quarn/core/fuzzy/greedy.h"
#include "quarn/core/fuzzy/tests/test_support.h"

namespace quarn_search::neo_plinket {
namespace {

using test::bytes;

std::optional<GreedyMatch> greedy(const std::string& needle, const std::string& hay, bool case_sensitive = false,
                                  bool prefix_allowed = true, ScoringWeights w = kDefaultWeights) {
  return match_greedy(bytes(needle), needle.size(), bytes(hay), hay.size(), w, case_sensitive, prefix_allowed);
}

// A gap costs 5 for its first byte and 1 for each further one. "xaxb" is 2 * 16 - 5 = 27, and a
// gap of 10 costs 5 + 9 = 14. With prefix_allowed false a match at byte 0 gets no start bonus:
// "ABC" falls from 48 to 36.
TEST(Greedy, ScoresFirstPositions) {
  struct Case {
    std::string needle, hay;
    bool prefix_allowed;
    unsigned score;
    std::vector<std::uint32_t> positions;
  } cases[] = {
      {"ab", "xaxb", true, 27, {1, 3}},
      {"b", "a_b", true, 20, {2}},   // delimiter after text
      {"b", "_b", true, 16, {1}},    // no text before the delimiter
      {"B", "aB", true, 24, {1}},    // same case + capitalization
      {"B", "ab", true, 12, {1}},    // variant only
      {"abc", "xaxbxc", true, 38, {1, 3, 5}},
      {"abc", "ABC", true, 48, {0, 1, 2}},
      {"abc", "ABC", false, 36, {0, 1, 2}},
      {"ab", std::string("a") + std::string(10, 'x') + "b", true, 12 + 4 + 12 + 4 + 12 - 14, {0, 11}},  // gap of 10 costs 14
      // A long gap floors the score at 0 before the same-case bonus of the "b" is added.
      {"ab", std::string("a") + std::string(60, 'x') + "b", false, 4, {0, 61}},
      {"", "anything", true, 0, {}},
  };
  for (const Case& c : cases) {
    auto g = greedy(c.needle, c.hay, false, c.prefix_allowed);
    ASSERT_TRUE(g) << c.needle << " / " << c.hay;
    EXPECT_EQ(g->score, c.score) << c.needle << " / " << c.hay;
    EXPECT_EQ(g->positions, c.positions) << c.needle << " / " << c.hay;
  }
}

TEST(Greedy, NoMatch) {
  EXPECT_FALSE(greedy("a", ""));
  EXPECT_FALSE(greedy("ab", "a"));
  // One haystack byte cannot serve two needle bytes.
  EXPECT_FALSE(greedy("aa", "ab"));
  EXPECT_FALSE(greedy("abc", "cba"));
  EXPECT_FALSE(greedy("é", "É"));  // non-ASCII bytes match only themselves
  EXPECT_FALSE(greedy("A", "a", true));
  ASSERT_TRUE(greedy("é", "xé"));
  EXPECT_EQ(greedy("é", "xé")->positions, test::P({1, 2}));
}

TEST(Greedy, SaturatesAt65535) {
  ScoringWeights w{40000, 0, 0, 0, 40000, 0, 0, 0, 0};
  // Two characters at 40000 each would pass the 16-bit limit.
  auto g = greedy("aa", "aa", false, true, w);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->score, 65535);
}

}  // namespace
}  // namespace quarn_search::neo_plinket
