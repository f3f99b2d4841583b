// Scores, end columns and walks of the byte-rule and character-rule matrices on the documented inputs, in
// both lane widths unless a case says the widths differ.
#include <gtest/gtest.h>

#include "quarn/core/fuzzy/tests/test_support.h"

namespace quarn_search::neo_plinket {
namespace {

using common::simd::Native;
using test::fuzzy_kind;
using test::P;
using test::run_kind;

// Fills a score matrix for one needle over one region, then checks the best score, the column it
// ends in and the byte positions the backward walk returns. Table-driven cases go through
// check_both_widths, which builds a fresh kind for each lane width, while the other tests call
// run_kind or run_region and read the kind's matrix afterwards. That matrix lives in the kind and
// is rewritten by each run, so cells must be read before the same kind runs again. Positions come
// out last match first.
struct MatrixExpect {
  std::string needle, region;
  unsigned score;
  int end_column = -1;  // -1: not checked
  std::vector<std::uint32_t> positions = {};
  // Separate from positions because an empty list is itself a possible expectation; while this is
  // false the walk is not compared.
  bool check_positions = false;
};

// Expects one score from both lane widths, so a case whose result depends on the lane count can't
// go through here. The region is treated as starting the haystack unless prefix is false, which
// takes the prefix bonus away.
void check_both_widths(const MatrixExpect& e, bool unicode, ScoringWeights w = kDefaultWeights, bool prefix = true) {
  for (LaneWidth width : {LaneWidth::U8, LaneWidth::U16}) {
    SingleKind k = fuzzy_kind(e.needle, width, unicode, w);
    auto r = run_kind(k, e.region, prefix);
    std::string what = e.needle + " / " + e.region + (width == LaneWidth::U8 ? " (8-bit)" : " (16-bit)");
    EXPECT_EQ(r.score, e.score) << what;
    if (e.end_column >= 0) {
      EXPECT_EQ(r.end_column, static_cast<unsigned>(e.end_column)) << what;
    }
    if (e.check_positions) {
      EXPECT_EQ(r.positions, e.positions) << what;
    }
  }
}

// The expected numbers add up step by step. A same-case match gives 16, or 12 when the case
// differs, and 12 more at column 0. "ab" in "axxxb" is 28 + 16 = 44, less 5 for the first skipped
// byte and 1 for each of the next two, so 37. In "a_b" the "b" after a delimiter gains 4, giving
// 28 + 20 - 5 = 43. For "abba" on "ab", 44 loses 6 to a mismatch in column 2 and 1 more for the
// last needle byte, which leaves 37.
TEST(ByteRules, BonusesAndGaps) {
  const MatrixExpect cases[] = {
      {"b", "a_b", 20}, {"b", "/b", 20}, {"b", "aB", 20}, {"b", "ab", 16}, {"b", "1b", 16}, {"b", "b", 28},
      {"ab", "ab", 44, 1, {1, 0}, true}, {"ab", "AB", 36}, {"ab", "a_b", 43, 2, {2, 0}, true},
      {"ab", "axb", 39, 2}, {"ab", "axxb", 38}, {"ab", "axxxb", 37, 4}, {"ab", std::string("a") + std::string(16, 'x') + "b", 24, 17},
      {"ab", "xab", 32, 2, {2, 1}, true},
      {"fb", "foo_bar", 41}, {"fb", "fooBar", 42}, {"fb", "foobar", 38}, {"fb", "f b", 43}, {"fb", "f1b", 39},
      {"fb", "FB", 36}, {"fb", "FooBar", 38, 3, {3, 0}, true},
      {"foo", "foo", 60, 2, {2, 1, 0}, true}, {"foo", "src/foo.rs", 52, 6}, {"foo", "_foo", 52, 3},
      {"foo", "a_foo_bar", 52, 4, {4, 3, 2}, true},
      {"mk", "Makefile", 35, 2}, {"abc", "a_b_c", 58, 4}, {"a", "xaxa", 16, 1},
      {"abba", "ab", 37, 2},  // the best cell is a lane past the region's end
      {"abc", "ab", 39, 1}, {"ab", "xyz", 0, 0}, {"", "", 0, 0}, {"ab", "", 0, 0},
      {"ab", "baxb", 28, 0, {0}, true},  // the prefix-bonus "b" beats the later one
      {"ab", "a", 23, 0, {0}, true},     // leaving the "b" out; 22 in the lane past the end
      {"ab", "ba", 28, 0, {0}, true},
  };
  for (const MatrixExpect& e : cases) check_both_widths(e, false);
  SingleKind k = fuzzy_kind("foo", LaneWidth::U8);
  // With the prefix bonus off, 60 drops by 12 to three plain matches of 16.
  EXPECT_EQ(run_kind(k, "foo", false).score, 48u);
}

TEST(ByteRules, FooBarRowsAndMatrixShape) {
  for (LaneWidth width : {LaneWidth::U8, LaneWidth::U16}) {
    SingleKind k = fuzzy_kind("fb", width);
    run_kind(k, "FooBar");
    const ScoreMatrixRecord& m = k.fuzzy()->matrix;
    // Row r holds the scores after r needle bytes, so row 1 belongs to the first one. The lane
    // type must be the one the matrix was filled with, or the stride and the values are misread.
    auto row = [&](std::size_t r) {
      std::vector<unsigned> v;
      for (int j = 0; j < 6; ++j)
        v.push_back(width == LaneWidth::U8 ? matrix_lane<std::uint8_t>(m.score_matrix.data(), m.score_stride, r, j)
                                           : matrix_lane<std::uint16_t>(m.score_matrix.data(), m.score_stride, r, j));
      return v;
    };
    EXPECT_EQ(row(1), (std::vector<unsigned>{24, 19, 18, 17, 16, 15}));
    // Column 3 takes 17 from the row above at column 2, adds 12 for the match and 8 for the
    // capital after a lowercase letter, which is 37 + 1 short of nothing else: the upper cell is
    // 18, so 18 + 20 = 38.
    EXPECT_EQ(row(2), (std::vector<unsigned>{19, 18, 17, 38, 33, 32}));
    // One leading column of vectors plus one per started block of lanes: six bytes fit one block
    // in either width, an empty region leaves just the leading one, and 17 bytes need two blocks
    // of 16.
    EXPECT_EQ(m.columns_used, 2u);
  }
  SingleKind k = fuzzy_kind("ab", LaneWidth::U8);
  run_kind(k, "");
  EXPECT_EQ(k.fuzzy()->matrix.columns_used, 1u);
  run_kind(k, std::string(17, 'x'));
  EXPECT_EQ(k.fuzzy()->matrix.columns_used, 3u);
}

TEST(ByteRules, CellValues) {
  for (LaneWidth width : {LaneWidth::U8, LaneWidth::U16}) {
    auto cell = [&](const SingleKind& k, std::size_t r, std::ptrdiff_t j) -> unsigned {
      const ScoreMatrixRecord& m = k.fuzzy()->matrix;
      return width == LaneWidth::U8 ? matrix_lane<std::uint8_t>(m.score_matrix.data(), m.score_stride, r, j)
                                    : matrix_lane<std::uint16_t>(m.score_matrix.data(), m.score_stride, r, j);
    };
    SingleKind foo = fuzzy_kind("foo", width);
    run_kind(foo, "foo");
    EXPECT_EQ(cell(foo, 1, 0), 28u);
    EXPECT_EQ(cell(foo, 2, 1), 44u);
    EXPECT_EQ(cell(foo, 3, 2), 60u);
    SingleKind ab = fuzzy_kind("ab", width);
    run_kind(ab, "a");
    // The "a" earns 28 and leaving the "b" out takes 5.
    EXPECT_EQ(cell(ab, 2, 0), 23u);
    EXPECT_EQ(cell(ab, 2, 1), 22u);  // the first lane past the end
  }
}

// Regions of 10 and 11 bytes fit one vector of 16 lanes but need two of 8, and the scores differ
// with that. For "ba" the 8-bit run gets 28 + 20 - 12 = 36 from the "b" at column 0, while the
// 16-bit run reports 32, which equals 20 + 20 - 8 from the "b" at column 4.
TEST(ByteRules, LaneCountChangesResults) {
  struct Case {
    std::string needle, region;
    unsigned score8, score16;
    int end_column;
    std::vector<std::uint32_t> positions;
  } cases[] = {
      {"ba", "bbb_bbb__a", 36, 32, 9, {}},
      {"ddc", "DDABBDADDAC", 36, 32, -1, {10, 8, 7}},
  };
  for (const Case& c : cases) {
    SingleKind k8 = fuzzy_kind(c.needle, LaneWidth::U8);
    SingleKind k16 = fuzzy_kind(c.needle, LaneWidth::U16);
    auto r8 = run_kind(k8, c.region), r16 = run_kind(k16, c.region);
    EXPECT_EQ(r8.score, c.score8) << c.needle;
    EXPECT_EQ(r16.score, c.score16) << c.needle;
    if (c.end_column >= 0) {
      EXPECT_EQ(r8.end_column, static_cast<unsigned>(c.end_column));
      EXPECT_EQ(r16.end_column, static_cast<unsigned>(c.end_column));
    }
    if (!c.positions.empty()) {
      EXPECT_EQ(r8.positions, c.positions);
      EXPECT_EQ(r16.positions, c.positions);
    }
  }
}

TEST(ByteRules, SaturationAndZeroWeights) {
  ScoringWeights w = kDefaultWeights;
  w.match_score = 200;
  w.prefix_bonus = 100;
  SingleKind k8 = fuzzy_kind("ab", LaneWidth::U8, false, w);
  SingleKind k16 = fuzzy_kind("ab", LaneWidth::U16, false, w);
  EXPECT_EQ(run_kind(k8, "ab").score, 253u);   // each matched cell stops at 255 before the mismatch comes off
  // 200 + 4 + 100 for the "a" and 204 for the "b"; 16-bit lanes hold the sum without clamping.
  EXPECT_EQ(run_kind(k16, "ab").score, 508u);

  check_both_widths({"abc", "xaxbxc", 0, 0}, false, ScoringWeights{});

  // 28 for the first byte and 16 for each of the other 19 make 332, more than an 8-bit lane can
  // hold, so just the wide lanes are run.
  SingleKind twenty = fuzzy_kind(std::string(20, 'a'), LaneWidth::U16);
  auto r = run_kind(twenty, std::string(20, 'a'));
  EXPECT_EQ(r.score, 332u);
  std::vector<std::uint32_t> all;
  for (int p = 19; p >= 0; --p) all.push_back(p);
  EXPECT_EQ(r.positions, all);
}

TEST(Traceback, TiesPreferDiagonalThenLeft) {
  // With a match worth 4 and every other weight zero, gaps and mismatches are free, so many cells
  // tie and the order of the walk's choices alone decides the positions.
  ScoringWeights w{4, 0, 0, 0, 0, 0, 0, 0, 0};
  check_both_widths({"ab", "ba", 4, 0, {0}, true}, false, w);
  for (LaneWidth width : {LaneWidth::U8, LaneWidth::U16}) {
    SingleKind k = fuzzy_kind("abb", width, false, w);
    // After the "b" at 3 the walk stands on a 4 at column 2 and steps diagonally to the "a" at 1;
    // going up first would have given 2.
    EXPECT_EQ(run_kind(k, "aaab").positions, P({3, 1}));
    SingleKind k2 = fuzzy_kind("baa", width, false, w);
    // Here the diagonal holds 0, so the walk goes left to the "a" at 0; going up would have landed
    // on the "b" at 1.
    EXPECT_EQ(run_kind(k2, "aba").positions, P({2, 0}));
  }
}

TEST(Traceback, TypoLimitEndsTheWalk) {
  const std::string spaced40 = std::string("a") + std::string(40, ' ') + "b";
  const std::string spaced10 = std::string("a") + std::string(10, ' ') + "b";
  for (LaneWidth width : {LaneWidth::U8, LaneWidth::U16}) {
    SingleKind k = fuzzy_kind("ab", width);
    auto zero = run_kind(k, spaced40, true, FixedTypoLimit<0>{});
    // Bridging forty spaces would leave only 28 + 20 - 44 = 4, so the best path drops the "b" for
    // 28 - 5 = 23. That drop is already one typo, and a limit of zero ends the walk before it
    // reaches the "a".
    EXPECT_EQ(zero.score, 23u);
    EXPECT_TRUE(zero.positions.empty());
    EXPECT_EQ(run_kind(k, spaced40, true, FixedTypoLimit<1>{}).positions, P({0}));
    auto ten = run_kind(k, spaced10, true, FixedTypoLimit<0>{});
    EXPECT_EQ(ten.score, 34u);
    EXPECT_EQ(ten.positions, P({11, 0}));

    SingleKind abc = fuzzy_kind("abc", width);
    EXPECT_EQ(run_kind(abc, "axc", true, FixedTypoLimit<1>{}).positions, P({2, 0}));
    EXPECT_EQ(run_kind(abc, "ac", true, RuntimeTypoLimit{1}).positions, P({1, 0}));
    // The "c" is recorded before the missing "b" breaks the limit, so positions gathered up to
    // that point are kept.
    EXPECT_EQ(run_kind(abc, "ac", true, FixedTypoLimit<0>{}).positions, P({1}));
  }
}

// A gap is charged per character, not per byte: "a€b" scores 39 just as "axb" does, although its
// "b" sits at byte 4. Positions still name every byte of a matched character, so "é" at the start
// yields 1 and 0. The capital bonus shows up for "B" after "a" (24) but not for "É" after "a"
// (16).
TEST(CharacterRules, SkippedCharactersCostOneStep) {
  const MatrixExpect cases[] = {
      {"ab", "a€b", 39, 4, {4, 0}, true}, {"ab", "a€€b", 38}, {"ab", "aéb", 39, 3, {3, 0}, true},
      {"ab", "a-b", 43}, {"ab", "axb", 39, 2, {2, 0}, true}, {"ab", "axxb", 38, -1, {3, 0}, true},
      {"ab", "aééb", 38, -1, {5, 0}, true}, {"ab", "a😀😀b", 38, -1, {9, 0}, true},
      {"é", "café", 16}, {"é", "CAFÉ", 12}, {"é", "É", 24, 0, {1, 0}, true}, {"é", "é", 28},
      {"É", "é", 24, 0, {1, 0}, true}, {"ÿ", "Ÿ", 24},
      {"a€", "a x€", 38, -1, {5, 4, 3, 0}, true},       {"ⓐ", "xⓐ", 16, -1, {3, 2, 1}, true}, {"😀", "a😀", 16, -1, {4, 3, 2, 1}, true},
      {"a😀", "_a😀", 36, -1, {5, 4, 3, 2, 1}, true},
      {"ab", "a_b", 43}, {"ab", "aB", 48}, {"É", "aÉ", 16}, {"B", "aB", 24},
      {"foo", "src/foo.rs", 52, 6},
      {"xa", "AaxxbÉAx", 24, -1, {0}, true},
  };
  for (const MatrixExpect& e : cases) check_both_widths(e, true);
  for (LaneWidth width : {LaneWidth::U8, LaneWidth::U16}) {
    SingleKind k = fuzzy_kind("a€", width, true);
    EXPECT_EQ(run_kind(k, "xa€").positions, P({4, 3, 2, 1}));
    // Stray continuation bytes, also at the start, match nothing and are stepped over.
    SingleKind stray = fuzzy_kind("\xA9", width, true);
    EXPECT_EQ(run_kind(stray, "\xA9\xA9x").score, 0u);
    SingleKind b = fuzzy_kind("b", width, true);
    EXPECT_EQ(run_kind(b, "\xA9" "b").positions, P({1}));
  }
}

TEST(CharacterRules, WindowWalkWithTypoLimitZero) {
  // A window starting inside a character (byte 1, the second byte of the leading "é"), positions shifted by
  // the window start, no prefix bonus.
  const std::string hay = "éAÉÉBca_Ax";
  const std::string window = hay.substr(1);
  for (LaneWidth width : {LaneWidth::U8, LaneWidth::U16}) {
    SingleKind k = fuzzy_kind("abax", width, true);
    ScoreMatrixRecord& m = k.fuzzy()->matrix;
    auto limited = width == LaneWidth::U8
                       ? test::run_region<common::simd::Native, std::uint8_t, true>(m, window, false, FixedTypoLimit<0>{}, 1)
                       : test::run_region<common::simd::Native, std::uint16_t, true>(m, window, false, FixedTypoLimit<0>{}, 1);
    EXPECT_EQ(limited.score, 43u);
    // The "x" and the "A" lie at 11 and 10 in the window and are shifted by one. The needle's "b"
    // finds no partner next, which ends this walk, while the unlimited one goes on to the "a" at
    // 9.
    EXPECT_EQ(limited.positions, P({12, 11}));
    auto free_walk = width == LaneWidth::U8
                         ? test::run_region<common::simd::Native, std::uint8_t, true>(m, window, false, NoTypoLimit{}, 1)
                         : test::run_region<common::simd::Native, std::uint16_t, true>(m, window, false, NoTypoLimit{}, 1);
    EXPECT_EQ(free_walk.positions, P({12, 11, 9}));
  }
}

TEST(CharacterRules, LaneCountChangesResults) {
  SingleKind k8 = fuzzy_kind("aaabaa", LaneWidth::U8, true, kDefaultWeights, CaseMatching::Respect);
  SingleKind k16 = fuzzy_kind("aaabaa", LaneWidth::U16, true, kDefaultWeights, CaseMatching::Respect);
  const std::string hay = "aaazaxxbxbxabbaxaxaaabxbbba";
  EXPECT_EQ(run_kind(k8, hay).score, 87u);
  EXPECT_EQ(run_kind(k16, hay).score, 89u);
}

// Without multibyte characters both rule sets must agree on score and walk. The comparison is
// skipped when the byte rules end in a lane past the region, since such a cell has no character
// behind it.
TEST(CharacterRules, AsciiRegionsScoreLikeByteRules) {
  for (const char* region : {"src/foo.rs", "FooBar", "a_b_c", "xaxa", "Makefile", "bbb_bbb__a"}) {
    for (const char* needle : {"foo", "fb", "abc", "a", "mk", "ba"}) {
      for (LaneWidth width : {LaneWidth::U8, LaneWidth::U16}) {
        SingleKind bytes_kind = fuzzy_kind(needle, width, false);
        SingleKind chars_kind = fuzzy_kind(needle, width, true);
        auto a = run_kind(bytes_kind, region), b = run_kind(chars_kind, region);
        // Equal whenever the byte rules' best cell lies inside the region.
        if (a.end_column < std::string_view(region).size()) {
          EXPECT_EQ(a.score, b.score) << needle << " / " << region;
          EXPECT_EQ(a.positions, b.positions) << needle << " / " << region;
        }
      }
    }
  }
}

// Were a NUL in the needle to match a lane past the end, column 2 would give 28 - 5 + 16 = 39 and
// a position of 2; both checks rule that out.
TEST(ByteRules, NulNeedleByteNeverMatchesPastTheEnd) {
  for (LaneWidth width : {LaneWidth::U8, LaneWidth::U16}) {
    SingleKind k = fuzzy_kind(std::string("a\0", 2), width);
    auto r = run_kind(k, "ab");
    for (std::uint32_t p : r.positions) EXPECT_LT(p, 2u);
    EXPECT_EQ(r.score, 23u);  // the "a" alone, the NUL left out
  }
}

}  // namespace
}  // namespace quarn_search::neo_plinket
