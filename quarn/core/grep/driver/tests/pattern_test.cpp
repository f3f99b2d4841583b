// Pattern preparation: the kind test, the backslash-n conversion, both case decisions and the fuzzy values.
#include "quarn/core/grep/driver/pattern.h"

#include <gtest/gtest.h>

namespace quarn_search::grep::driver {
namespace {

TEST(GrepPattern, RegexMetacharacters) {
  for (char c : std::string("\\.+*?()|[]{}^$#&-~"))
    EXPECT_TRUE(has_regex_metacharacters(std::string("ab") + c)) << c;
  for (const char* plain : {"", "parse_config", "a b", "x:y", "@x", "a,b;c", "!x", "\"q\"", "%/=<>"})
    EXPECT_FALSE(has_regex_metacharacters(plain)) << plain;
}

TEST(GrepPattern, BackslashNBecomesALineFeedOnlyAtTheEndOfAnOddRun) {
  struct Case {
    std::string in, out;
    std::optional<std::size_t> first;
    std::size_t newlines;
  };
  const Case cases[] = {
      {"plain", "plain", std::nullopt, 0},
      {"a\\nb", "a\nb", 1, 1},
      {"a\\\\nb", "a\\\\nb", std::nullopt, 0},   // escaped backslash, then n
      {"a\\\\\\nb", "a\\\\\nb", 3, 1},           // escaped backslash, then backslash-n
      {"first\\nsecond\\nthird", "first\nsecond\nthird", 5, 2},
      {"\\n", "\n", 0, 1},
      {"end\\", "end\\", std::nullopt, 0},
      {"\\t\\n", "\\t\n", 2, 1},
      {"raw\nfeed", "raw\nfeed", std::nullopt, 1},  // a line feed already there is counted, not produced
  };
  for (const Case& c : cases) {
    const NewlineConversion r = convert_newline_escapes(c.in);
    EXPECT_EQ(r.text, c.out) << c.in;
    EXPECT_EQ(r.first_newline, c.first) << c.in;
    EXPECT_EQ(r.newlines, c.newlines) << c.in;
  }
}

TEST(GrepPattern, CaseDecisionsOfTheTwoEntryPoints) {
  struct Case {
    std::uint8_t override_;
    bool smart;
    const char* pattern;
    bool grep_insensitive;
    bool multi_insensitive;
  };
  const Case cases[] = {
      {255, true, "hello", true, true},     {255, true, "Hello", false, false},
      {255, true, "\xC3\x96l", false, false},  // U+00D6 is upper case
      {255, true, "\xC3\xB6l", true, true},    // U+00F6 is not
      {255, false, "hello", false, false},  {0, false, "hello", true, true},
      {0, true, "Hello", false, false},     {1, true, "hello", false, false},
      {2, false, "Hello", true, true},      {3, true, "Hello", true, false},
      {100, true, "Hello", true, false},    {254, true, "Hello", true, false},
      {3, true, "hello", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(grep_case_insensitive(c.override_, c.smart, c.pattern), c.grep_insensitive)
        << int(c.override_) << " " << c.pattern;
    const std::string patterns[] = {"zzz", c.pattern};
    EXPECT_EQ(multi_grep_case_insensitive(c.override_, c.smart, patterns), c.multi_insensitive)
        << int(c.override_) << " " << c.pattern;
  }
}

TEST(GrepPattern, FuzzyValues) {
  const FuzzyValues two = fuzzy_values("ab");
  EXPECT_EQ(two.max_typos, 0);
  EXPECT_EQ(two.score_threshold, 16u);
  EXPECT_EQ(two.required_bytes, 2u);
  EXPECT_EQ(two.max_gaps, 2u);
  EXPECT_EQ(two.max_span, 6u);
  EXPECT_EQ(two.byte_set, (std::vector<std::uint8_t>{'a', 'A', 'b', 'B'}));

  const FuzzyValues nine = fuzzy_values("Parse_Cfg");
  EXPECT_EQ(nine.max_typos, 2);
  EXPECT_EQ(nine.score_threshold, 72u);
  EXPECT_EQ(nine.max_gaps, 3u);
  EXPECT_EQ(nine.max_span, 27u);
  // p a r s e _ c f g: 9 distinct folded bytes, minus 2 typos.
  EXPECT_EQ(nine.required_bytes, 7u);
  EXPECT_EQ(nine.byte_set.front(), 'p');
  EXPECT_EQ(nine.byte_set[1], 'P');

  EXPECT_EQ(fuzzy_values("aaa").required_bytes, 0u);  // 1 distinct byte, 1 typo
}

TEST(GrepPattern, LinesCoveringTooFewPatternPositionsAreNeverKept) {
  // getuser: 7 positions, k = 2, so a kept line holds bytes of at least 5 of them (either case).
  const FuzzyValues v = fuzzy_values("getuser");
  EXPECT_EQ(v.positions_needed, 5u);
  struct Case {
    std::string_view line;
    bool may_keep;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"get_user(x)", true},
           {"GET USER", true},
           {"gtusr", true},    // g t u s r: 5 positions
           {"tuser", true},    // t u s e r: e stands for two positions
           {"guts", false},    // g u t s: 4
           {"rest of it", true},  // r e s t: 5 positions (e twice)
           {"", false},
       })
    EXPECT_EQ(v.line_may_keep(c.line), c.may_keep) << c.line;
  // A pattern with a byte outside ASCII keeps every line to the scorer.
  EXPECT_TRUE(fuzzy_values("caf\xc3\xa9").line_may_keep(""));
}

TEST(GrepPattern, PairsEveryFileWithAKeptLineHolds) {
  // n = 21, k = 2, max_gaps = 7: at least 20 - 4 - 7 = 9 of the 20 pairs.
  const auto long_one = fuzzy_kept_line_pairs("zqxjvnosuchsymbolHere");
  ASSERT_TRUE(long_one);
  EXPECT_EQ(long_one->keys.size(), 20u);
  EXPECT_EQ(long_one->keys.front(), 'z' * 256 + 'q');
  EXPECT_EQ(long_one->keys.back(), 'r' * 256 + 'e');  // lowered
  EXPECT_EQ(long_one->required, 9u);
  // n = 12: 11 - 4 - 4 = 3. Short patterns leave nothing to require; neither does one outside ASCII.
  EXPECT_EQ(fuzzy_kept_line_pairs("abcdefghijkl")->required, 3u);
  EXPECT_FALSE(fuzzy_kept_line_pairs("getuser"));
  EXPECT_FALSE(fuzzy_kept_line_pairs("ab"));
  EXPECT_FALSE(fuzzy_kept_line_pairs("caf\xc3\xa9_caf\xc3\xa9_caf\xc3\xa9"));
}

TEST(GrepPattern, FuzzyPlanKeys) {
  auto key = [](char a, char b) { return static_cast<std::uint16_t>(static_cast<std::uint8_t>(a) * 256 +
                                                                    static_cast<std::uint8_t>(b)); };
  EXPECT_FALSE(fuzzy_plan_keys("a"));
  EXPECT_FALSE(fuzzy_plan_keys("\x01\x02\x03"));

  const auto two = fuzzy_plan_keys("AB");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->keys, (std::vector<std::uint16_t>{key('a', 'b')}));
  EXPECT_EQ(two->required, 1u);

  // "ab\x01cd": 2 bigrams, k = min(5 / 3, 2) = 1, so n > k: m = 2, requires 1.
  const auto gap = fuzzy_plan_keys("ab\x01" "cd");
  ASSERT_TRUE(gap);
  EXPECT_EQ(gap->keys, (std::vector<std::uint16_t>{key('a', 'b'), key('c', 'd')}));
  EXPECT_EQ(gap->required, 1u);

  // Few bigrams for many bytes: n <= k requires one.
  const auto few = fuzzy_plan_keys("ab\x01\x02\x03\x04");
  ASSERT_TRUE(few);
  EXPECT_EQ(few->required, 1u);

  // 11 bytes: 10 bigrams, 7 sampled at floor(i x 9 / 6), k = 2: 5 of 7.
  const auto long_one = fuzzy_plan_keys("abcdefghijk");
  ASSERT_TRUE(long_one);
  EXPECT_EQ(long_one->keys, (std::vector<std::uint16_t>{key('a', 'b'), key('b', 'c'), key('d', 'e'), key('e', 'f'),
                                                        key('g', 'h'), key('h', 'i'), key('j', 'k')}));
  EXPECT_EQ(long_one->required, 5u);
}

}  // namespace
}  // namespace quarn_search::grep::driver
