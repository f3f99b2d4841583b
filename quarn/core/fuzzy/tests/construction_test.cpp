/*
 * Builds kinds and matchers from needles plus a configuration and inspects the result, for the
 * most part without scoring anything. Single rules such as the lane width limit, the case variants
 * and the rare byte choice are called directly, while the other tests go through build_single_kind
 * or MatcherKind::from_needles and read the payload that comes out. The last two tests clone whole
 * matchers, and one of them scores haystacks to show that earlier use leaves no trace in a copy.
 * Each test makes its own configuration and kinds, so they share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include "quarn/core/fuzzy/construction.h"
#include "quarn/core/fuzzy/fuzzy.h"
#include "quarn/core/fuzzy/tests/test_support.h"

namespace quarn_search::neo_plinket {
namespace {

using test::bytes;

// Sets the text alone. A test that wants an override, such as negated or max_typos, assigns it
// afterwards, and otherwise the configuration decides.
Needle kind_needle(std::string text) {
  Needle n;
  n.text = std::move(text);
  return n;
}

// Empty needles are dropped before the kind is chosen. Nothing left gives Empty, one plain needle
// gives a single kind, and two or more, or a negated one, give Multi.
TEST(FromNeedles, EmptySingleAndMultiKinds) {
  MatcherConfig config;
  EXPECT_EQ(MatcherKind::from_needles({}, config).tag(), KindTag::Empty);
  EXPECT_EQ(MatcherKind::from_needles({kind_needle(""), kind_needle("")}, config).tag(), KindTag::Empty);

  // Only "foo" survives, so the result equals the kind built from "foo" alone. Its bound of 20 x 3
  // + 22 = 82 fits 8-bit lanes.
  MatcherKind k = MatcherKind::from_needles({kind_needle(""), kind_needle("foo")}, config);
  ASSERT_EQ(k.tag(), KindTag::Fuzzy8);
  EXPECT_EQ(k.single()->fuzzy()->needle_text, "foo");
  EXPECT_EQ(k.single()->fuzzy()->matrix.weights, (ScoringWeights{12, 6, 5, 1, 12, 8, 4, 8, 4}));
  EXPECT_EQ(k, MatcherKind::from_needles({kind_needle("foo")}, config));

  // A lone negated needle still becomes Multi, with one entry that carries the flag.
  Needle negated = kind_needle("foo");
  negated.negated = true;
  MatcherKind m = MatcherKind::from_needles({negated}, config);
  ASSERT_EQ(m.tag(), KindTag::Multi);
  ASSERT_EQ(m.multi()->kinds.size(), 1u);
  EXPECT_TRUE(m.multi()->kinds[0].negated);

  MatcherKind two = MatcherKind::from_needles({kind_needle("a"), kind_needle(""), kind_needle("b")}, config);
  ASSERT_EQ(two.tag(), KindTag::Multi);
  // Index 1 is "b": the dropped empty needle leaves no gap in the list.
  EXPECT_EQ(two.multi()->kinds[1].fuzzy()->needle_text, "b");
}

// A needle may use 8-bit lanes only while its highest possible score stays within 255. Both sides
// of that limit are checked, first on the rule itself and then through from_needles.
TEST(LaneWidthRule, BoundaryNeedleLengths) {
  ScoringWeights defaults{12, 6, 5, 1, 12, 8, 4, 8, 4};
  EXPECT_TRUE(fits_8bit_lanes(defaults, 11));   // 20 x 11 + 22 = 242
  EXPECT_FALSE(fits_8bit_lanes(defaults, 12));  // 262
  // Counting the exact bonus of 100 would give 342 for 13 characters and fail. At 14 characters
  // the bound is 18 x 14 + 8 = 260, just too large.
  ScoringWeights no_prefix{12, 6, 5, 1, 0, 4, 4, 100, 4};
  EXPECT_TRUE(fits_8bit_lanes(no_prefix, 13));  // 18 x 13 + 8 = 242; the exact bonus never counts
  EXPECT_FALSE(fits_8bit_lanes(no_prefix, 14));
  ScoringWeights big_cap = defaults;
  big_cap.capitalization_bonus = 200;
  EXPECT_FALSE(fits_8bit_lanes(big_cap, 2));
  ScoringWeights long_gaps = defaults;
  // The penalty side has a limit of its own: 5 + 256 = 261 rules out 8-bit lanes even for one
  // character, while the default step of 1 gives 69.
  long_gaps.gap_extend_penalty = 4;  // 5 + 64 x 4 > 255
  EXPECT_FALSE(fits_8bit_lanes(long_gaps, 1));

  MatcherConfig config;
  // 11 and 12 letters, the same boundary as above under the default weights.
  EXPECT_EQ(MatcherKind::from_needles({kind_needle("abcdefghijk")}, config).tag(), KindTag::Fuzzy8);
  EXPECT_EQ(MatcherKind::from_needles({kind_needle("abcdefghijkl")}, config).tag(), KindTag::Fuzzy16);
}

TEST(Construction, MatrixStartsCleanAndFollowsTheCaseMode) {
  MatcherConfig config;
  config.case_matching = static_cast<std::uint8_t>(CaseMatching::Ignore);
  // The width is passed in explicitly here, so the length rule does not choose it.
  SingleKind k8 = build_single_kind(kind_needle("aB1"), config, LaneWidth::U8);
  const ScoreMatrixRecord& m8 = k8.fuzzy()->matrix;
  for (const Block16& b : m8.score_matrix) EXPECT_EQ(b, Block16{});
  const FuzzyPayload& f = *k8.fuzzy();
  // One pair per needle byte.
  ASSERT_EQ(f.pair_vectors.size(), 3u);
  EXPECT_TRUE(f.typo_scratch.empty());
  // The needle text keeps its own case even when case is ignored; the other case lives in the pair
  // vectors.
  EXPECT_EQ(f.matrix.greedy_needle, "aB1");

  config.case_matching = static_cast<std::uint8_t>(CaseMatching::Respect);
  SingleKind sensitive = build_single_kind(kind_needle("aB"), config);
  // When case is respected the variant repeats the byte itself, so comparing against both forms
  // accepts nothing extra.
  EXPECT_EQ(sensitive.fuzzy()->pair_vectors[1].variant.bytes[0], 'B');
  EXPECT_TRUE(sensitive.fuzzy()->matrix.case_sensitive);
}

// é is C3 A9 and É is C3 89. The needle therefore has two byte pairs but a single character, and
// only the second byte differs between the forms.
TEST(Construction, UnicodeNeedleHasBytePairsAndCharacters) {
  MatcherConfig config;
  config.case_matching = static_cast<std::uint8_t>(CaseMatching::Ignore);
  SingleKind k = build_single_kind(kind_needle("é"), config);
  const FuzzyPayload& f = *k.fuzzy();
  EXPECT_TRUE(k.unicode);
  EXPECT_EQ(f.pair_vectors.size(), 2u);
  ASSERT_EQ(f.prefilter_chars.size(), 1u);
  const CaseChar& c = f.prefilter_chars[0];
  EXPECT_EQ(c.length, 2u);
  EXPECT_EQ(c.own[0], 0xC3);
  EXPECT_EQ(c.own[1], 0xA9);
  EXPECT_EQ(c.variant[0], 0xC3);
  EXPECT_EQ(c.variant[1], 0x89);
  EXPECT_EQ(f.matrix.matrix_chars, f.prefilter_chars);
}

// A character and its variant share one length field, so another case counts only if it is a
// single character of equal byte length. É and é are both two bytes and pair up; otherwise the
// variant is the character itself.
TEST(CaseVariants, OnlySingleCharactersOfTheSameLength) {
  struct Case {
    std::string ch;
    std::string variant;
  } cases[] = {
      {"a", "A"},       {"Z", "z"},       {"1", "1"},       {"É", "é"},       {"ÿ", "Ÿ"},
      {"ß", "ß"},        // uppercase is two characters
      {"\u212A", "\u212A"},  // Kelvin sign: lowercase is ASCII 'k', another length
      {"\u1F80", "\u1F80"},  // full uppercase is two characters
      {"ⓐ", "Ⓐ"},       {"Ա", "ա"},       {"€", "€"},
  };
  for (const Case& c : cases) {
    auto chars = case_needle_unicode(bytes(c.ch), c.ch.size(), false);
    ASSERT_EQ(chars.size(), 1u) << c.ch;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(chars[0].variant), chars[0].length), c.variant) << c.ch;
    // With the last argument true, case is respected and the variant stays equal to the character.
    auto same = case_needle_unicode(bytes(c.ch), c.ch.size(), true);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(same[0].variant), same[0].length), c.ch);
  }
  // A malformed byte is a one-byte character of its own.
  std::string bad = "a\xC3";
  // C3 announces a second byte that never comes, so the text splits into 'a' and a lone C3, which
  // is its own variant.
  auto chars = case_needle_unicode(bytes(bad), bad.size(), false);
  ASSERT_EQ(chars.size(), 2u);
  EXPECT_EQ(chars[1].length, 1u);
  EXPECT_EQ(chars[1].variant[0], 0xC3);
}

// Smart case turns sensitive as soon as the needle has an upper-case character, also beyond ASCII,
// as É and Ⓑ show. "42" has none and stays insensitive. Auto text mode picks the character rules
// when the needle has a non-ASCII character.
TEST(Construction, SmartCaseAndTextMode) {
  MatcherConfig config;  // Smart, Auto
  struct Case {
    const char* text;
    bool case_sensitive;
    bool unicode;
  } cases[] = {{"Foo", true, false}, {"ÉCOLE", true, true}, {"foo", false, false}, {"école", false, true},
               {"42", false, false}, {"café", false, true}, {"cafe", false, false}, {"ⓐⒷ", true, true}};
  for (const Case& c : cases) {
    SingleKind k = build_single_kind(kind_needle(c.text), config);
    EXPECT_EQ(k.fuzzy()->matrix.case_sensitive, c.case_sensitive) << c.text;
    EXPECT_EQ(k.unicode, c.unicode) << c.text;
  }
  // An explicit Ascii mode wins over the content: é is then handled as two plain bytes.
  config.text_mode = static_cast<std::uint8_t>(TextMode::Ascii);
  EXPECT_FALSE(build_single_kind(kind_needle("café"), config).unicode);
  config.text_mode = 7;  // unknown values act as Unicode
  EXPECT_TRUE(build_single_kind(kind_needle("cafe"), config).unicode);
  // The needle's own setting beats the configuration. Smart case alone would make "Foo" sensitive
  // because of the F.
  Needle inherit = kind_needle("Foo");
  inherit.case_matching = static_cast<std::uint8_t>(CaseMatching::Ignore);
  EXPECT_FALSE(build_single_kind(inherit, MatcherConfig{}).fuzzy()->matrix.case_sensitive);
}

// The minimum haystack length is the needle's character count minus its typo budget, never below
// zero: 6 - 2 = 4, and a budget of 10 gives 0.
TEST(Construction, OverridesAndMinimumLength) {
  MatcherConfig config;
  auto min_len = [&](const char* text, std::optional<std::uint16_t> typos, const MatcherConfig& cfg) {
    Needle n = kind_needle(text);
    n.max_typos = typos;
    return build_single_kind(n, cfg).fuzzy()->min_haystack_len;
  };
  EXPECT_EQ(min_len("abcdef", 2, config), 4u);
  EXPECT_EQ(min_len("abcdef", 10, config), 0u);
  EXPECT_EQ(min_len("abcdef", std::nullopt, config), 0u);
  // Characters are counted, not bytes: 3 - 1 = 2, although the needle has 6 bytes.
  EXPECT_EQ(min_len("ééé", 1, config), 2u);
  // Without a typo budget every haystack is scored, whatever count the configuration carries.
  MatcherConfig carried = config;
  carried.max_typos = 2;
  EXPECT_EQ(min_len("abcdef", std::nullopt, carried), 0u);

  // A budget on the needle sets both the flag and the count, in the kind as well as in the
  // resolved configuration.
  Needle n = kind_needle("abc");
  n.max_typos = 1;
  SingleKind k = build_single_kind(n, config);
  EXPECT_EQ(k.has_max_typos, 1);
  EXPECT_EQ(k.max_typos, 1);
  EXPECT_EQ(k.fuzzy()->resolved_config.has_max_typos, 1);

  Needle weighted = kind_needle("abc");
  // Nine different values, so a swapped or lost field shows. The 99 in the configuration must not
  // leak through.
  weighted.weights = ScoringWeights{1, 2, 3, 4, 5, 6, 7, 8, 9};
  config.weights.match_score = 99;
  SingleKind w = build_single_kind(weighted, config);
  EXPECT_EQ(w.fuzzy()->matrix.weights, (ScoringWeights{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(w.fuzzy()->resolved_config.weights.exact_match_bonus, 8);
}

// The offsets come back in text order, not by rarity, and ties go to the earliest bytes, as "aaa"
// shows. In "teq" the bytes t and q win over e, which gives 0 and 2.
TEST(RareByteOffsets, PicksTheTwoRarestBytes) {
  auto offsets = [](std::string s) { return rare_byte_offsets(bytes(s), s.size()); };
  using Pair = std::pair<std::uint64_t, std::uint64_t>;
  EXPECT_EQ(offsets("ab"), (Pair{0, 1}));
  EXPECT_EQ(offsets("aaa"), (Pair{0, 1}));
  EXPECT_EQ(offsets("teq"), (Pair{0, 2}));
  EXPECT_EQ(offsets("qez"), (Pair{0, 2}));
  EXPECT_EQ(offsets("a/x."), (Pair{1, 3}));
  EXPECT_EQ(rare_byte_rank(0xC3), 255);
  for (int b = 0x80; b <= 0xBF; ++b) {
    EXPECT_GE(rare_byte_rank(static_cast<std::uint8_t>(b)), 65);
    EXPECT_LE(rare_byte_rank(static_cast<std::uint8_t>(b)), 248);
  }
}

// With a single byte to choose from, both rare offsets are 0. The four splats hold own form and
// variant for each offset, hence a, A, a, A.
TEST(Construction, LiteralKind) {
  MatcherConfig config;
  config.match_mode = static_cast<std::uint8_t>(MatchMode::Substring);
  SingleKind k = build_single_kind(kind_needle("a"), config);
  ASSERT_EQ(k.tag(), KindTag::Literal);
  const LiteralPayload& lit = *k.literal();
  EXPECT_EQ(lit.rare_offsets[0], 0u);
  EXPECT_EQ(lit.rare_offsets[1], 0u);
  const char expected[4] = {'a', 'A', 'a', 'A'};
  // Reading lane 9 rather than lane 0 catches a vector that has only its first byte filled.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(lit.rare_splats[i].bytes[9], expected[i]);
  EXPECT_EQ(lit.needle_len, 1u);
  EXPECT_EQ(lit.mode, MatchMode::Substring);

  config.match_mode = 9;  // any value above 3 is Substring
  EXPECT_EQ(build_single_kind(kind_needle("ab"), config).literal()->mode, MatchMode::Substring);
  config.match_mode = static_cast<std::uint8_t>(MatchMode::Prefix);
  // x plus the two bytes of é makes three byte pairs, but only two character forms.
  SingleKind u = build_single_kind(kind_needle("xé"), config);
  EXPECT_TRUE(u.unicode);
  EXPECT_EQ(u.literal()->byte_pairs.size(), 3u);
  EXPECT_EQ(u.literal()->char_forms.size(), 2u);
  EXPECT_EQ(u.literal()->mode, MatchMode::Prefix);
}

// A clone must keep the order of its needles and tie each negated flag to the right one, here the
// middle.
TEST(Copies, MultiKeepsOrderAndFlags) {
  Needle b = kind_needle("b");
  b.negated = true;
  Matcher m = make_matcher({kind_needle("a"), b, kind_needle("c")}, MatcherConfig{});
  Matcher copy = m.clone();
  ASSERT_EQ(copy.kind.tag(), KindTag::Multi);
  ASSERT_EQ(copy.kind.multi()->kinds.size(), 3u);
  EXPECT_FALSE(copy.kind.multi()->kinds[0].negated);
  EXPECT_TRUE(copy.kind.multi()->kinds[1].negated);
  EXPECT_EQ(copy.kind.multi()->kinds[2].fuzzy()->needle_text, "c");
  EXPECT_EQ(copy.needles, m.needles);
  // Nothing is shared: the copy's matrices live elsewhere.
  EXPECT_NE(copy.kind.multi()->kinds[0].fuzzy()->matrix.score_matrix.data(),
            m.kind.multi()->kinds[0].fuzzy()->matrix.score_matrix.data());

  Matcher empty = make_matcher({}, MatcherConfig{});
  EXPECT_EQ(empty.clone().kind.tag(), KindTag::Empty);
}

// Scratch left behind by earlier haystacks must not influence a clone. The three needles cover
// byte rules, character rules and 16-bit lanes: 14 letters give 20 x 14 + 22 = 302, above 255.
TEST(Copies, CopyMadeAfterUseScoresLikeAFreshKind) {
  MatcherConfig config;
  for (const char* text : {"foo", "aé", "abcdefghijklmn"}) {
    Matcher used = make_matcher({kind_needle(text)}, config);
    const std::vector<std::string> haystacks = {"src/foo.rs", "a_é_x", "FOOBAR", std::string(900, 'f') + "oo",
                                                "abcdefghijklmnopq", "", "é"};
    // The results are thrown away; these calls only fill the matrices with leftovers before the
    // clone is made.
    for (const std::string& h : haystacks) match_one_indices(*used.kind.single(), h, 0);
    Matcher copy = used.clone();
    Matcher fresh = make_matcher({kind_needle(text)}, config);
    // The haystacks run in reverse, so each one meets different leftovers than in the first pass.
    for (std::size_t i = 0; i < haystacks.size(); ++i) {
      auto a = match_one_indices(*copy.kind.single(), haystacks[haystacks.size() - 1 - i], 1);
      auto b = match_one_indices(*fresh.kind.single(), haystacks[haystacks.size() - 1 - i], 1);
      EXPECT_EQ(a, b) << text << " / " << haystacks[haystacks.size() - 1 - i];
    }
  }
}

}  // namespace
}  // namespace quarn_search::neo_plinket
