// Seeded differential tests of the entry forms: for every kind (lane width x text class x typo budget, and
// literal in every mode) the score-only forms and the with-positions form agree on which haystacks match and
// on their scores and exact flags; the list forms give what the one-haystack forms give; the literal search
// (SSE and scalar) equals a plain scan of every start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/simd/backends.h"
#include "quarn/core/fuzzy/construction.h"
#include "quarn/core/fuzzy/entry/list_drivers.h"
#include "quarn/core/fuzzy/fuzzy.h"
#include "quarn/core/fuzzy/literal.h"

namespace quarn_search::neo_plinket {
namespace {

// The order matters: the first eight units are ASCII and the last three take several bytes.
const std::vector<std::string> kUnits{"a", "b", "c", "A", "B", "_", "/", "x", "\xC3\xA9", "\xC3\x89", "\xE2\x82\xAC"};

// Lengths count units, not bytes, so 40 units can come to 120 bytes.
std::string random_text(std::mt19937& rng, std::size_t min_units, std::size_t max_units, bool non_ascii) {
  std::uniform_int_distribution<std::size_t> len(min_units, max_units);
  // Index 7 is the last ASCII unit.
  std::uniform_int_distribution<std::size_t> pick(0, non_ascii ? kUnits.size() - 1 : 7);
  std::string s;
  for (std::size_t i = len(rng); i > 0; --i) s += kUnits[pick(rng)];
  return s;
}

// A plain literal reference: every start in the mode's range, leftmost strictly-highest run.
std::optional<LiteralRun> reference_literal(const LiteralPayload& lit, bool unicode, const std::string& h) {
  const std::size_t n = h.size(), N = lit.needle_len;
  // Besides being the obvious miss, this keeps n - N from wrapping around in the suffix case
  // below.
  if (n < N) return std::nullopt;
  auto U = [&](std::size_t p) { return static_cast<std::uint8_t>(h[p]); };
  // Every partial sum is capped at 65535 on its own: 40000 + 30000 gives 65535, not the wrapped
  // value 4464.
  auto sat = [](std::uint32_t x) { return static_cast<std::uint16_t>(std::min<std::uint32_t>(x, 65535)); };
  // At most one bonus applies per position. The haystack's first byte takes the prefix bonus and
  // returns before the byte in front of it would be read. After that, "aB" earns the
  // capitalization bonus at B and "/x" the delimiter bonus at x.
  auto bonus = [&](std::size_t p) -> std::uint32_t {
    const ScoringWeights& w = lit.weights;
    if (p == 0) return w.prefix_bonus;
    std::uint8_t c = U(p), b = U(p - 1);
    bool b_word = std::isalnum(b) && b < 0x80;
    // A non-ASCII byte counts as a word byte here but never as a delimiter: é after '_' earns the
    // bonus, x after é does not.
    bool c_word = (std::isalnum(c) && c < 0x80) || c >= 0x80;
    if (std::isupper(c) && c < 0x80 && std::islower(b) && b < 0x80) return w.capitalization_bonus;
    if (b < 0x80 && !b_word && c_word) return w.delimiter_bonus;
    return 0;
  };
  // Scores the run that starts at s, or gives up at the first character that fits neither form.
  // The caller must keep s + N within the haystack.
  auto try_at = [&](std::size_t s) -> std::optional<LiteralRun> {
    std::uint16_t total = 0;
    std::size_t p = s;
    const ScoringWeights& w = lit.weights;
    if (unicode) {
      for (const CaseChar& c : lit.char_forms) {
        bool own = h.compare(p, c.length, std::string(reinterpret_cast<const char*>(c.own), c.length)) == 0;
        bool var = h.compare(p, c.length, std::string(reinterpret_cast<const char*>(c.variant), c.length)) == 0;
        if (!own && !var) return std::nullopt;
        std::uint16_t base = sat(std::uint32_t{w.match_score} + (own ? w.matching_case_bonus : 0));
        // The bonus is looked up at the character's first byte, so p may move on only after this.
        total = sat(total + std::uint32_t{sat(base + bonus(p))});
        p += c.length;
      }
    } else {
      for (std::size_t i = 0; i < N; ++i, ++p) {
        bool own = U(p) == lit.byte_pairs[i].own;
        if (!own && U(p) != lit.byte_pairs[i].variant) return std::nullopt;
        std::uint16_t base = sat(std::uint32_t{w.match_score} + (own ? w.matching_case_bonus : 0));
        total = sat(total + std::uint32_t{sat(base + bonus(p))});
      }
    }
    // Exact means that the run covers the whole haystack. It is judged from the bytes alone, so a
    // substring search can earn the bonus too.
    bool exact = s == 0 && n == N;
    if (exact) total = sat(total + std::uint32_t{w.exact_match_bonus});
    return LiteralRun{total, s, exact};
  };
  switch (lit.mode) {
    // Exact and Suffix leave one possible start each, as Prefix does; the remaining mode tries
    // them all.
    case MatchMode::Exact: return n == N ? try_at(0) : std::nullopt;
    case MatchMode::Prefix: return try_at(0);
    case MatchMode::Suffix: return try_at(n - N);
    default: break;
  }
  std::optional<LiteralRun> best;
  // The strict comparison keeps the leftmost of equal runs: for "ab" in "_ab_ab" both runs score
  // the same and start 1 stays.
  for (std::size_t s = 0; s + N <= n; ++s)
    if (auto r = try_at(s); r && (!best || r->score > best->score)) best = r;
  return best;
}

// One row of the test matrix. An empty width leaves the lane choice to build_single_kind.
struct Variant {
  std::optional<std::uint16_t> typos;
  bool unicode;
  std::optional<LaneWidth> width;
  MatchMode mode;
};

// 6 budgets x 2 text classes x 2 widths give 24 fuzzy variants, and 4 modes x 2 text classes add 8
// literal ones, 32 in all.
std::vector<Variant> all_variants() {
  std::vector<Variant> v;
  for (std::optional<std::uint16_t> t : {std::optional<std::uint16_t>{}, std::optional<std::uint16_t>{0},
                                         std::optional<std::uint16_t>{1}, std::optional<std::uint16_t>{2},
                                         std::optional<std::uint16_t>{3}, std::optional<std::uint16_t>{5}})
    for (bool u : {false, true}) {
      for (LaneWidth w : {LaneWidth::U8, LaneWidth::U16}) v.push_back({t, u, w, MatchMode::Fuzzy});
    }
  // These carry a typo budget of 1 on purpose or not, yet a literal match must still cover every
  // needle byte, which the position count below checks.
  for (MatchMode m : {MatchMode::Exact, MatchMode::Prefix, MatchMode::Suffix, MatchMode::Substring})
    for (bool u : {false, true}) v.push_back({std::optional<std::uint16_t>{1}, u, std::nullopt, m});
  return v;
}

TEST(EntryDifferential, ScoreFormsAgreeWithPositionsForm) {
  std::mt19937 rng(20261217);
  const auto variants = all_variants();
  std::uniform_int_distribution<int> coin(0, 3);
  for (int round = 0; round < 1200; ++round) {
    // 1200 rounds over 32 variants give each of them at least 37.
    const Variant& v = variants[round % variants.size()];
    MatcherConfig config;
    config.has_max_typos = v.typos ? 1 : 0;
    config.max_typos = v.typos.value_or(0);
    config.text_mode = static_cast<std::uint8_t>(v.unicode ? TextMode::Unicode : TextMode::Ascii);
    config.match_mode = static_cast<std::uint8_t>(v.mode);
    // A draw of 3 wraps to 0, so case mode 0 comes up twice as often as the other two.
    config.case_matching = static_cast<std::uint8_t>(coin(rng) % 3);
    Needle needle;
    // One in four needles for the ASCII rules may hold multi-byte units as well, which those rules
    // treat as plain bytes.
    needle.text = random_text(rng, 1, 7, v.unicode || coin(rng) == 0);
    SingleKind kind = build_single_kind(needle, config, v.width);

    std::vector<std::string> hays;
    for (int i = 0; i < 40; ++i) {
      // About a quarter of the haystacks equal the needle and a quarter contain it. Random text
      // alone would seldom produce exact or literal matches.
      switch (coin(rng)) {
        case 0: hays.push_back(needle.text); break;
        case 1: hays.push_back(random_text(rng, 0, 6, true) + needle.text + random_text(rng, 0, 6, true)); break;
        default: hays.push_back(random_text(rng, 0, 40, true)); break;
      }
    }
    hays.push_back(random_text(rng, 300, 400, true));  // a long haystack: spans over 1024 bytes
    // Taken only after the last push_back: a growing vector moves its strings and would leave
    // earlier views dangling.
    std::vector<std::string_view> views(hays.begin(), hays.end());

    std::vector<Match> list_scores;
    match_list_single(kind, views, list_scores);
    std::vector<MatchIndices> list_positions = match_list_indices_single(kind, views);
    // Cursors into the two list results. The lists hold matching haystacks only, in haystack
    // order, so a cursor moves on only when the one-haystack form matched.
    std::size_t ls = 0, lp = 0;
    for (std::uint32_t i = 0; i < hays.size(); ++i) {
      SCOPED_TRACE("round " + std::to_string(round) + " needle '" + needle.text + "' haystack '" + hays[i] + "'");
      std::optional<Match> s = match_one(kind, hays[i], i);
      std::optional<MatchIndices> p = match_one_indices(kind, hays[i], i);
      ASSERT_EQ(s.has_value(), p.has_value());
      if (!s) continue;
      EXPECT_EQ(s->score, p->score);
      EXPECT_EQ(s->exact, p->exact);
      // Sorted when read backwards, so the positions run downwards, as in 7, 6, 2.
      EXPECT_TRUE(std::is_sorted(p->indices.rbegin(), p->indices.rend()));
      for (std::uint32_t x : p->indices) EXPECT_LT(x, hays[i].size());
      ASSERT_LT(ls, list_scores.size());
      EXPECT_EQ(list_scores[ls++], *s);
      ASSERT_LT(lp, list_positions.size());
      EXPECT_EQ(list_positions[lp++], *p);
      if (const LiteralPayload* lit = kind.literal()) {
        EXPECT_EQ(p->indices.size(), lit->needle_len);
        // The first position is the highest, so it is the column where the match ends.
        EXPECT_EQ(s->end_column, p->indices.front());
      }
    }
    // With every match consumed, nothing may be left over; a surplus entry would go unseen in the
    // loop.
    EXPECT_EQ(ls, list_scores.size());
    EXPECT_EQ(lp, list_positions.size());
  }
}

// Both backends are held against the same slow reference, so they also agree with each other.
TEST(EntryDifferential, LiteralSearchEqualsPlainScan) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> coin(0, 3);
  for (int round = 0; round < 2000; ++round) {
    const bool unicode = round % 2 == 1;
    MatcherConfig config;
    config.text_mode = static_cast<std::uint8_t>(unicode ? TextMode::Unicode : TextMode::Ascii);
    // Parity picks the text class and round / 2 steps through modes 1 to 4, so any eight rounds in
    // a row cover all combinations.
    config.match_mode = static_cast<std::uint8_t>(1 + (round / 2) % 4);
    config.case_matching = static_cast<std::uint8_t>(coin(rng) % 3);
    // Weights up to 40000 let even short needles pass 65535, which brings the saturating sums into
    // the comparison.
    if (coin(rng) == 0) config.weights = ScoringWeights{30000, 0, 0, 0, 20000, 9000, 40000, 30000, 12000};
    Needle needle;
    needle.text = random_text(rng, 1, 6, unicode || coin(rng) == 0);
    SingleKind kind = build_single_kind(needle, config);
    const LiteralPayload& lit = *kind.literal();
    std::string hay = coin(rng) == 0 ? needle.text : random_text(rng, 0, 60, true);
    // If the haystack already was the needle, it now holds it twice, which puts the choice between
    // several starts to the test.
    if (coin(rng) == 0) hay += needle.text;
    // Place the haystack at the end of a buffer so a read past it would leave the string's bytes.
    std::vector<std::uint8_t> buffer(hay.begin(), hay.end());
    // An empty haystack has length 0 and data() may then be null, so the length alone must stop
    // any read.
    const std::uint8_t* h = buffer.data();
    SCOPED_TRACE("needle '" + needle.text + "' haystack '" + hay + "'");
    auto expect = reference_literal(lit, unicode, hay);
    auto sse = unicode ? literal_best_run<common::simd::Native, true>(lit, h, buffer.size())
                       : literal_best_run<common::simd::Native, false>(lit, h, buffer.size());
    auto scalar = unicode ? literal_best_run<common::simd::Scalar, true>(lit, h, buffer.size())
                          : literal_best_run<common::simd::Scalar, false>(lit, h, buffer.size());
    // Compares score, start and exact flag together, and two empty results count as equal.
    EXPECT_EQ(sse, expect);
    EXPECT_EQ(scalar, expect);
  }
}

}  // namespace
}  // namespace quarn_search::neo_plinket
