// With-positions results of the kernels of kinds with a typo limit: the prefilter's window decides what the
// score matrix (or the greedy matcher) sees, and the budget bounds the walk.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "quarn/core/fuzzy/prefilter/match_indices_with_typo_limit.h"
#include "quarn/core/fuzzy/tests/prefilter_support.h"
#include "quarn/core/fuzzy/prefilter/typo_kernels.h"

namespace quarn_search::neo_plinket::test {
namespace {

using common::simd::Scalar;
using common::simd::Native;

// Runs the kernels that match a needle with a limited number of missing characters, and compares
// whether they match, the score, the exact flag and the positions. Most tests are tables handed to
// check_typos, which builds a kind per lane width, calls match_indices_with_typo_limit and
// compares both sides as text through the two show overloads. Later tests call single kernels
// directly, to set the fixed-budget ones against the general one and the native backend against
// the scalar one. A match with no positions and no match at all are different outcomes throughout.
struct Want {
  std::vector<std::uint32_t> positions;
  int score = 0;  // kAnyScore: only positions and the exact flag are checked
  bool exact = false;
};
// Negative, so no real score can equal it.
constexpr int kAnyScore = -1;

struct TypoCase {
  std::string needle;
  std::uint16_t budget;
  bool unicode;
  std::string haystack;
  std::optional<Want> want;  // nullopt: no match
  CaseMatching cm = CaseMatching::Ignore;
  // Set when the two widths give different results; such a haystack is then listed twice, once for
  // each width.
  std::optional<LaneWidth> only{};  // a lane width whose scores differ from the other one's
};

std::string typo_rep(char c, std::size_t n) { return std::string(n, c); }

// Rendering a result as text makes one comparison cover the match itself, score, exact flag and
// positions in order, and a failure prints both sides whole. The index isn't included and has to
// be checked separately.
std::string show(const std::optional<MatchIndices>& m, bool with_score = true) {
  if (!m) return "no match";
  std::string s = "score ";
  s.append(with_score ? std::to_string(m->score) : "any").append(m->exact ? " exact [" : " [");
  for (std::uint32_t p : m->indices) s.append(std::to_string(p)).append(" ");
  return s.append("]");
}
std::string show(const std::optional<Want>& w) {
  if (!w) return "no match";
  MatchIndices m;
  m.indices = w->positions;
  // kAnyScore wraps around in this cast, which does no harm because the score is then printed as
  // "any".
  m.score = static_cast<std::uint16_t>(w->score);
  m.exact = w->exact;
  return show(std::optional<MatchIndices>(m), w->score != kAnyScore);
}

// Each case gets a new kind per width, so no matrix contents carry over from one case to the next.
void check_typos(const std::vector<TypoCase>& cases) {
  for (const TypoCase& c : cases) {
    for (LaneWidth width : {LaneWidth::U8, LaneWidth::U16}) {
      if (c.only && *c.only != width) continue;
      SingleKind kind = typo_kind(c.needle, c.budget, c.unicode, c.cm, width);
      auto got = match_indices_with_typo_limit(kind, c.haystack, 7);
      // The score is hidden on both sides or on neither; hiding it on one alone would make the
      // texts differ.
      const bool with_score = !c.want || c.want->score != kAnyScore;
      EXPECT_EQ(show(got, with_score), show(c.want)) << "needle '" << c.needle << "' budget " << c.budget << " haystack '"
                                         << (c.haystack.size() > 80 ? c.haystack.substr(0, 80) + "..." : c.haystack)
                                         << "' lanes " << static_cast<int>(width);
      if (got) {
        // The 7 passed in above must come back unchanged as the haystack's index.
        EXPECT_EQ(got->index, 7u);
      }
    }
  }
}

// Filler is "x", so a needle used with this must not contain that letter. Each position must be
// below len, as the write is unchecked.
std::string at_positions(std::size_t len, std::initializer_list<std::pair<std::size_t, char>> put) {
  std::string s(len, 'x');
  for (auto [p, ch] : put) s[p] = ch;
  return s;
}

TEST(TypoKernels, AsciiWithoutTypos) {
  // The budget governs both whether a haystack passes and how far the walk goes, but not which
  // path scores best. "fbadd" occurs in order in its haystack, yet the best path is "fb" at 15 and
  // 16 and "dd" at 17 and 18 with the "a" left out: 32 - 5 + 32 = 59. With no typo allowed, the
  // walk stops at that "a" and returns just 18 and 17. An exact match adds 8, so "ab" scores 52
  // against 44 in "abx".
  check_typos({
      {"abc", 0, false, "xxaxxbxxcxx", Want{{8, 5, 2}, 36}},
      {"ab", 0, false, "ba", std::nullopt},
      {"aB", 0, false, "Ab", Want{{1, 0}, 36}},
      {"aB", 0, false, "Ab", std::nullopt, CaseMatching::Respect},
      {"ab", 0, false, "ab", Want{{1, 0}, 52, true}},
      {"ab", 0, false, "abx", Want{{1, 0}, 44}},
      {"cd", 0, false, "daacbbcxd", Want{{8, 6}, 27}},
      {"ac", 0, false, "bxxcaxcc", Want{{6, 4}, 27}},
      {"fbadd", 0, false, "dfxcbfecdaaexcafbddxd", Want{{18, 17}, 59}},
      {"abc", 0, false, at_positions(5000, {{100, 'a'}, {200, 'b'}, {300, 'c'}}), Want{{300}, 16}},
      {"abc", 0, false, at_positions(5000, {{100, 'a'}, {700, 'b'}, {1300, 'c'}}), Want{{1300, 700, 100}, 4}},
  });
}

TEST(TypoKernels, AsciiWithTypos) {
  // A replaced byte costs 6, so "abxd" gives 44 - 6 + 16 = 54, and a missing one 5, so "abdc"
  // gives 44 - 5 + 16 = 55. When the budget reaches the needle's length everything passes, even an
  // empty haystack, with score 0 and no positions. "fba" shows a match with a score but no
  // positions: the best path keeps the "f" alone, 28 - 5 - 1 = 22, and the two dropped bytes
  // exceed the budget before the walk gets to it.
  check_typos({
      {"abcd", 1, false, "abxd", Want{{3, 1, 0}, 54}},
      {"abcd", 0, false, "abxd", std::nullopt},
      {"abcd", 1, false, "abdc", Want{{2, 1, 0}, 55}},
      {"abc", 1, false, "ac", Want{{1, 0}, 39}},
      {"abc", 1, false, "cba", std::nullopt},
      {"abcd", 1, false, "bdac", std::nullopt},
      {"abcd", 2, false, "bdac", Want{{1, 0}, 39}},
      {"abc", 1, false, "xxaxxcxx", Want{{5, 2}, 25}},
      {"abc", 1, false, "xxbxxcxx", Want{{5, 2}, 26}},
      {"abcde", 3, false, "xxexx", std::nullopt},
      {"abcde", 4, false, "xxexx", Want{{2}, 16}},
      {"abcd", 3, false, "zzdzz", Want{{2}, 16}},
      {"abcd", 3, false, "zzzz", std::nullopt},
      {"abcd", 3, false, "dcba", Want{{0}, 28}},
      {"a", 1, false, "xyz", Want{{}, 0}},
      {"a", 1, false, "", Want{{}, 0}},
      {"ab", 2, false, "x", Want{{}, 0}},
      {"ab", 2, false, "", Want{{}, 0}},
      {"abc", 1, false, at_positions(1500, {{200, 'a'}, {1300, 'c'}}), Want{{}, 0}},
      {"fba", 1, false, "ffedfffdfdbdc", Want{{}, 22}},
      {"bedddbf", 2, false, "cfbbaxddfeabcxaccaaedcf", Want{{8, 7, 6}, 51}},
  });
}

TEST(TypoKernels, UnicodeWithoutTypos) {
  // The Cyrillic letter in the middle ends in byte 0x80, and so does the "Ѐ" appended in one case
  // below. With it the trailing "ab" is scored, 32 - 5 = 27; with "y" appended the result is 22,
  // the "a" at the start with two characters dropped, so the trailing "ab" was not in the window.
  std::string abr = "a" + typo_rep('x', 20) + "b" + typo_rep('x', 20) + "р" + typo_rep('x', 30) + "ab";
  check_typos({
      {"ab", 0, true, "ba", std::nullopt},
      {"ab", 0, true, "xaxb", Want{{3, 1}, 27}},
      {"É", 0, true, "é", Want{{1, 0}, 24}},
      {"x", 0, true, "yyx", Want{{2}, kAnyScore}},
      {"ab", 0, true, typo_rep('x', 2000) + "a" + typo_rep('y', 50) + "b", Want{{2051}, 16}},
      {"ab", 0, true, "zza" + typo_rep('x', 1021) + "bzz", Want{{1024}, 16}},
      {"ab", 0, true, "a" + typo_rep('x', 1022) + "b", Want{{}, 23}},
      {"ab", 0, true, "xxba_ab", Want{{6, 5}, 36}},
      {"abр", 0, true, abr + "Ѐ", Want{{}, 27}},
      {"abр", 0, true, abr + "y", Want{{}, 22}},
  });
}

TEST(TypoKernels, UnicodeGeneralBudget) {
  // Eight characters with three typos need five in order, so "abcde___" passes and "abcd____"
  // doesn't. In "aXcXeXgX" four needle characters go unmatched, hence a budget of 3 ends the walk
  // before the "a" at 0 and a budget of 4 reaches it, at the same score of 53. The Armenian cases
  // mix bytes of the two cases of one letter: "ձԡ" holds its lead and last bytes but never the
  // letter, while "ձԱ" holds the capital and scores 12. The 1015 and 1016 fillers sit on either
  // side of a change in result caused by window length.
  check_typos({
      {"abcdefgh", 3, true, "abcd____", std::nullopt},
      {"abcdefgh", 3, true, "abcde___", Want{{4, 3, 2, 1, 0}, 85}},
      {"abcdefgh", 3, true, "bacdefgh", Want{{7, 6, 5, 4, 3, 2, 0}, 119}},
      {"abcdefgh", 3, true, "a_c_e_g_", std::nullopt},
      {"abcd", 3, true, "zzdzz", Want{{2}, 16}},
      {"abcd", 3, true, "zzzz", std::nullopt},
      {"abcd", 3, true, "dcba", Want{{0}, 28}},
      {"abc", 3, true, "", Want{{}, 0}},
      {"abc", 3, true, "zzz", Want{{}, 0}},
      {"abc", 3, true, "abc", Want{{2, 1, 0}, 68, true}},
      {"աաաա", 3, true, "ձԡ", std::nullopt},
      {"աաաա", 3, true, "ձԱ", Want{{3, 2}, 12}},
      {"ccbda", 3, true, "aeXdebad", Want{{6, 5}, 27}},
      {"abcdefgh", 3, true, "aXcXeXgX" + typo_rep('Y', 20) + "h", Want{{6, 4, 2}, 53}},
      {"abcdefgh", 4, true, "aXcXeXgX" + typo_rep('Y', 20) + "h", Want{{6, 4, 2, 0}, 53}},
      {"abcdefgh", 3, true, "zzzzzab" + typo_rep('x', 1015) + "cdefgh",
       Want{{1027, 1026, 1025, 1024, 1023, 1022}, 96}},
      {"abcdefgh", 3, true, "zzzzzab" + typo_rep('x', 1016) + "cdefgh",
       Want{{1028, 1027, 1026, 1025, 1024, 1023, 6, 5}, 84}},
      {"abcd", 3, true, "xa" + typo_rep('x', 1100) + "d", Want{{}, 0}},
  });
}

TEST(TypoKernels, UnicodeOneTypo) {
  // Passing and scoring are separate steps. "cab" passes because "ab" is there in order, but the
  // "c" at the start scores 28 against 16 + 16 - 5 = 27 for "ab", so only position 0 is returned.
  // With 1100 fillers between the letters, "É" no longer counts as "é": the capital gives score 0
  // without positions, whereas the same-case letter gives all its bytes. In a short window "Éx"
  // matches with 24 + 16 = 40.
  check_typos({
      {"abc", 1, true, "b", std::nullopt},
      {"abc", 1, true, "ba", std::nullopt},
      {"abc", 1, true, "ab", Want{{1, 0}, 39}},
      {"abc", 1, true, "ac", Want{{1, 0}, 39}},
      {"abc", 1, true, "bc", Want{{1, 0}, 44}},
      {"abc", 1, true, "xxabc", Want{{4, 3, 2}, 48}},
      {"abc", 1, true, "abc", Want{{2, 1, 0}, 68, true}},
      {"abc", 1, true, "ABC", Want{{2, 1, 0}, 48}},
      {"abc", 1, true, "cab", Want{{0}, 28}},
      {"abc", 1, true, "a" + typo_rep('z', 20) + "c", Want{{}, 22}},
      {"x", 1, true, "abc", Want{{}, 0}},
      {"x", 1, true, "", Want{{}, 0}},
      {"x", 1, true, "x", Want{{0}, 36, true}},
      {"abc", 1, true, typo_rep('z', 1500) + "abc" + typo_rep('z', 500), Want{{1502, 1501, 1500}, 48}},
      {"abc", 1, true, "a" + typo_rep('z', 1100) + "bc", Want{{1102, 1101, 0}, 20}},
      {"abc", 1, true, "a" + typo_rep('z', 1100) + "c", Want{{}, 0}},
      {"éx", 1, true, "É" + typo_rep('z', 1100) + "x", Want{{}, 0}},
      {"éx", 1, true, "é" + typo_rep('z', 1100) + "x", Want{{1102, 1, 0}, 4}},
      {"éx", 1, true, "Éx" + typo_rep('z', 1100), Want{{2, 1, 0}, 40}},
      {"abc", 1, true, "ab" + typo_rep('z', 30) + "b", Want{{1, 0}, 39}},
      {"éx", 1, true, typo_rep('z', 15) + "éx", Want{{17, 16, 15}, kAnyScore}},
      {"éx", 1, true, "Éx", Want{{2, 1, 0}, 40}},
      {"ééé", 1, true, "é", std::nullopt},
      {"ééé", 1, true, "éé", Want{{3, 2, 1, 0}, 44}},
      {"ééé", 1, true, "ÉÉ", Want{{3, 2, 1, 0}, 36}},
      {"aabcbbdbdb", 1, true, "bcabbaaadaadccabcbbabdb", std::nullopt},
      {"abcdef", 1, true, "badcfe", std::nullopt},
      {"abcdef", 1, true, "abcd", std::nullopt},
  });
}

// One character missing at the start, inside or at the end, two neighbours swapped, or one
// replaced: each is a single slip that the one-typo kernel must let through. Score and positions
// are not looked at.
TEST(TypoKernels, UnicodeOneTypoPassesEachSingleSlip) {
  for (const char* hay : {"abdef", "abcef", "bcdef", "abcde", "acbdef", "abxdef"}) {
    for (LaneWidth width : {LaneWidth::U8, LaneWidth::U16}) {
      SingleKind kind = typo_kind("abcdef", 1, true, CaseMatching::Ignore, width);
      EXPECT_TRUE(match_indices_with_typo_limit(kind, hay, 0)) << hay;
    }
  }
}

TEST(TypoKernels, UnicodeTwoTypos) {
  // Both widths score 46 on this string, but their walks take different paths: the 8-bit one also
  // records 5 and 2. That is why it appears twice, once per width.
  const std::string h38 = "xxaxxbxxxxxxxxxxxxcxxdxxxxexxxxxxxxxxf";
  // At least the needle's length minus two characters must appear in order, so "abcd" passes on
  // "bd" and fails on "xd", and "abc" fails on an empty haystack where "ab" passes. A match for
  // "mainrs" earns 4 at each delimiter: 20 + 48 - 5 + 20 + 16 = 99. The pair with 1021 and 1022
  // fillers marks where the result changes from the adjacent "bc" alone, 32, to all three letters
  // at 20.
  check_typos({
      {"abc", 2, true, "xxaxbxc", Want{{6, 4, 2}, 38}},
      {"abc", 2, true, "abc", Want{{2, 1, 0}, 68, true}},
      {"abc", 2, true, "abc abc", Want{{2, 1, 0}, 60}},
      {"abcd", 2, true, "xaxxxd", Want{{5, 1}, 23}},
      {"abcd", 2, true, "bd", Want{{1, 0}, 39}},
      {"abcd", 2, true, "xd", std::nullopt},
      {"abcd", 2, true, "xxxx", std::nullopt},
      {"abcd", 2, true, "dcba", std::nullopt},
      {"ab", 2, true, "zz", Want{{}, 0}},
      {"ab", 2, true, "", Want{{}, 0}},
      {"abc", 2, true, "", std::nullopt},
      {"abc", 2, true, "c", Want{{0}, 28}},
      {"abc", 2, true, "a", Want{{0}, 22}},
      {"中文字", 2, true, "x中x文x", Want{{7, 6, 5, 3, 2, 1}, 22}},
      {"héllo", 2, true, "xxhellox", Want{{6, 5, 4, 2}, 58}},
      {"héllo", 2, true, "xxhéllo", Want{{7, 6, 5, 4, 3, 2}, 80}},
      {"abcdef", 2, true, h38, Want{{37, 26, 21, 18, 5, 2}, 46}, CaseMatching::Ignore, LaneWidth::U8},
      {"abcdef", 2, true, h38, Want{{37, 26, 21, 18}, 46}, CaseMatching::Ignore, LaneWidth::U16},
      {"cababdbd", 2, true, "xxxxxxxxxxxxaxacaadbd", std::nullopt},
      {"abcdé", 2, true, typo_rep('q', 1100) + "abcde", Want{{1103, 1102, 1101, 1100}, 59}},
      {"abc", 2, true, typo_rep('x', 2000) + "abc", Want{{2002, 2001, 2000}, 48}},
      {"abc", 2, true, "a" + typo_rep('x', 1021) + "bc", Want{{1023, 1022}, 32}},
      {"abc", 2, true, "a" + typo_rep('x', 1022) + "bc", Want{{1024, 1023, 0}, 20}},
      {"abcz", 2, true, "a" + typo_rep('x', 2000) + "bc", Want{{}, 0}},
      {"éab", 2, true, "É" + typo_rep('x', 1100) + "ab", Want{{}, 0}},
      {"éab", 2, true, "é" + typo_rep('x', 1100) + "ab", Want{{1103, 1102, 1, 0}, 20}},
      {"éab", 2, true, "é" + typo_rep('x', 1000) + "ab", Want{{1003, 1002}, 32}},
      {"aaabaa", 2, true, "aaazaxxbxbxabbaxaxaaabxbbba", Want{{14, 11, 9, 4, 2, 1}, 87}, CaseMatching::Respect,
       LaneWidth::U8},
      {"aaabaa", 2, true, "aaazaxxbxbxabbaxaxaaabxbbba", Want{{16, 14, 13, 11, 4, 2}, 89}, CaseMatching::Respect,
       LaneWidth::U16},
      {"ddc", 2, true, "DDABBDADDAC", Want{{10, 8, 7}, 36}, CaseMatching::Ignore, LaneWidth::U8},
      {"ddc", 2, true, "DDABBDADDAC", Want{{10, 8, 7}, 32}, CaseMatching::Ignore, LaneWidth::U16},
      {"abcd", 2, true, "abcd", Want{{3, 2, 1, 0}, 84, true}},
      {"mainrs", 2, true, "src/main.rs", Want{{10, 9, 7, 6, 5, 4}, 99}},
      
  });
}

// Scores of the two-typo character budget whose positions are not pinned: the window is what the score
// matrix sees, so these scores depend on it.
TEST(TypoKernels, UnicodeTwoTyposScores) {
  struct S {
    std::string needle, hay;
    std::uint16_t score;
  };
  // For "hlo" the best path takes the second "l", since one gap of two characters costs 6 and two
  // separate gaps cost 10: 28 - 6 + 32 = 54. "RÉSUMÉ.md" earns no same-case bonus, so it is 24 + 5
  // * 12 = 84.
  for (const S& c : std::vector<S>{{"abcd", "xxxxbxxxcd", 41},
                                   {"hlo", "hello world", 54},
                                   {"résumé", "RÉSUMÉ.md", 84},
                                   {"abcd", typo_rep('x', 5000) + "abcd", 64}}) {
    for (LaneWidth width : {LaneWidth::U8, LaneWidth::U16}) {
      SingleKind kind = typo_kind(c.needle, 2, true, CaseMatching::Ignore, width);
      auto got = match_indices_with_typo_limit(kind, c.hay, 0);
      // Stops the test on a miss, because the next line dereferences the result.
      ASSERT_TRUE(got) << c.needle;
      EXPECT_EQ(got->score, c.score) << c.needle << " lanes " << static_cast<int>(width);
    }
  }
}

// What the fixed kernels drop, the general kernel with the same budget passes, with the documented result.
TEST(TypoKernels, GeneralKernelPassesTheFixedKernelsCounterexamples) {
  for (LaneWidth width : {LaneWidth::U8, LaneWidth::U16}) {
    SingleKind one = typo_kind("aabcbbdbdb", 1, true, CaseMatching::Ignore, width);
    const std::string h1 = "bcabbaaadaadccabcbbabdb";
    auto g1 = match_indices_unicode_typos<Native, std::uint16_t>(*one.fuzzy(), bytes(h1), h1.size(), 0);
    SingleKind two = typo_kind("cababdbd", 2, true, CaseMatching::Ignore, width);
    const std::string h2 = "xxxxxxxxxxxxaxacaadbd";
    std::optional<MatchIndices> g2;
    if (width == LaneWidth::U8) {
      g1 = match_indices_unicode_typos<Native, std::uint8_t>(*one.fuzzy(), bytes(h1), h1.size(), 0);
      g2 = match_indices_unicode_typos<Native, std::uint8_t>(*two.fuzzy(), bytes(h2), h2.size(), 0);
    } else {
      g2 = match_indices_unicode_typos<Native, std::uint16_t>(*two.fuzzy(), bytes(h2), h2.size(), 0);
    }
    ASSERT_TRUE(g1);
    EXPECT_EQ(g1->score, 131);
    // The path keeps "caadbd" at 15 to 20 and drops both inner "b"s, so 6 * 16 - 2 * 5 = 86.
    EXPECT_EQ(show(g2), show(std::optional<Want>(Want{{20, 19, 18, 17, 16, 15}, 86})));
  }
}

// Random inputs: the SSE kernels equal the same kernels on the scalar backend, and whenever a fixed
// character kernel passes, the general kernel with its budget returns the identical result.
TEST(TypoKernels, BackendsAgreeAndFixedKernelsMatchTheGeneralOne) {
  // The fixed seed makes each run draw the same inputs, so a failure can be repeated.
  std::mt19937_64 rng(0x5eed'0005);
  const std::vector<std::string> chars = {"a", "b", "c", "A", "é", "É", "€", "_", "x", "/"};
  const std::vector<std::string> ascii = {"a", "b", "c", "A", "B", "_", "x", "/"};
  for (int iter = 0; iter < 1500; ++iter) {
    const bool unicode = iter % 2 == 1;
    // Budgets run from 0 to 4; 3 and 4 both land in the default branches below, which take the
    // general kernels.
    const std::uint16_t k = static_cast<std::uint16_t>(rng() % 5);
    const auto& alphabet = unicode ? chars : ascii;
    std::string needle, hay;
    for (std::size_t i = 0, n = 1 + rng() % 8; i < n; ++i) needle += alphabet[rng() % alphabet.size()];
    for (std::size_t i = 0, n = rng() % 60; i < n; ++i) hay += alphabet[rng() % alphabet.size()];
    const LaneWidth width = rng() % 2 ? LaneWidth::U8 : LaneWidth::U16;
    // Two equal kinds, because a run writes into the kind's matrix: one serves the dispatched call
    // and the other the direct kernel calls.
    SingleKind a = typo_kind(needle, k, unicode, CaseMatching::Ignore, width);
    SingleKind b = typo_kind(needle, k, unicode, CaseMatching::Ignore, width);
    FuzzyPayload& fb = *b.fuzzy();
    const auto* h = bytes(hay);
    const std::size_t n = hay.size();
    auto sse = match_indices_with_typo_limit(a, h, n, 3);
    std::optional<MatchIndices> scalar, general;
    // The lane type is a template parameter of the lambda and has to agree with the width both
    // kinds were built with, hence the explicit operator() calls below.
    auto run = [&]<typename Lane>() {
      if (!unicode) {
        switch (k) {
          case 0: scalar = match_indices_ascii_no_typos<Scalar, Lane>(fb, h, n, 3); break;
          case 1: scalar = match_indices_ascii_typos_fixed<Scalar, Lane, 1>(fb, h, n, 3); break;
          case 2: scalar = match_indices_ascii_typos_fixed<Scalar, Lane, 2>(fb, h, n, 3); break;
          default: scalar = match_indices_ascii_typos<Scalar, Lane>(fb, h, n, 3); break;
        }
        return;
      }
      switch (k) {
        case 0: scalar = match_indices_unicode_no_typos<Scalar, Lane>(fb, h, n, 3); break;
        case 1: scalar = match_indices_unicode_one_typo<Scalar, Lane>(fb, h, n, 3); break;
        case 2: scalar = match_indices_unicode_two_typos<Scalar, Lane>(fb, h, n, 3); break;
        default: scalar = match_indices_unicode_typos<Scalar, Lane>(fb, h, n, 3); break;
      }
      // Filled in only for the character kernels with budgets 1 and 2, so it stays empty for
      // byte-rule inputs and the comparison with it is skipped there.
      if (k == 1 || k == 2) general = match_indices_unicode_typos<Native, Lane>(fb, h, n, 3);
    };
    if (width == LaneWidth::U8) {
      run.template operator()<std::uint8_t>();
    } else {
      run.template operator()<std::uint16_t>();
    }
    ASSERT_EQ(show(sse), show(scalar)) << "needle '" << needle << "' k " << k << " haystack '" << hay << "'";
    if (sse && general) {
      ASSERT_EQ(show(sse), show(general)) << "needle '" << needle << "' k " << k << " haystack '" << hay << "'";
    }
    // The check goes one way. The general kernel may pass inputs the fixed ones drop, as the
    // counterexamples above show, but never the reverse.
    if (sse && (k == 1 || k == 2) && unicode) {
      ASSERT_TRUE(general) << "fixed kernel passed what the general rule rejects: needle '" << needle << "'";
    }
  }
}

}  // namespace
}  // namespace quarn_search::neo_plinket::test
