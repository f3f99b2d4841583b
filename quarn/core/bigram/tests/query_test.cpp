#include "quarn/core/bigram/bigram_query.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarn/core/bigram/regex_plan.h"
#include "quarn/core/bigram/tests/corpus.h"

namespace quarn_search::bigram {
namespace {

using testing::Corpus;

std::uint16_t key(const char* pair) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(pair[0]) * 256u + static_cast<std::uint8_t>(pair[1]));
}

std::vector<std::size_t> ids(const std::optional<Bitset>& bits, std::size_t n) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; bits && i < n; ++i)
    if (((*bits)[i / 64] >> (i % 64)) & 1u) out.push_back(i);
  return out;
}

TEST(ExtractBigrams, DistinctPrintableLoweredInFirstSeenOrder) {
  EXPECT_EQ(extract_bigrams("Hello"), (std::vector<std::uint16_t>{key("he"), key("el"), key("ll"), key("lo")}));
  EXPECT_EQ(extract_bigrams("aaaa"), (std::vector<std::uint16_t>{key("aa")}));
  EXPECT_TRUE(extract_bigrams("a").empty());
  EXPECT_TRUE(extract_bigrams("").empty());
  EXPECT_EQ(extract_bigrams("a\tb c"), (std::vector<std::uint16_t>{key("b "), key(" c")}));
}

class LiteralQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 100; ++i) c.add(fmt::format("f{}", i), i == 3 || i == 70 ? "xabx" : "zqzq");
    f = c.build();
    ASSERT_TRUE(f);
  }
  Corpus c;
  std::optional<BigramFilter> f;
};

TEST_F(LiteralQuery, BitsOfTheFilesHoldingEveryPair) {
  EXPECT_EQ(ids(query_literal(*f, "ab"), 100), (std::vector<std::size_t>{3, 70}));
  EXPECT_EQ(ids(query_literal(*f, "AB"), 100), (std::vector<std::size_t>{3, 70}));
  EXPECT_EQ(ids(query_literal(*f, "xabx"), 100), (std::vector<std::size_t>{3, 70}));
  // zq is in 98 % of the files: its column was dropped, so it narrows nothing.
  EXPECT_FALSE(query_literal(*f, "zq"));
  EXPECT_EQ(ids(query_literal(*f, "zqab"), 100), (std::vector<std::size_t>{3, 70}));
}

TEST_F(LiteralQuery, UnconstrainedAnswers) {
  EXPECT_FALSE(query_literal(*f, "a"));             // one byte
  EXPECT_FALSE(query_literal(*f, "\x01\x02\x03"));  // nothing printable
  EXPECT_FALSE(query_literal(*f, "mnop"));          // no pair has a column
  EXPECT_FALSE(candidates_for_literals(nullptr, nullptr, std::vector<std::string_view>{"ab"}));
  // A list is the union, and unconstrained as soon as one literal is.
  EXPECT_EQ(ids(candidates_for_literals(&*f, nullptr, std::vector<std::string_view>{"ab", "xa"}), 100),
            (std::vector<std::size_t>{3, 70}));
  EXPECT_FALSE(candidates_for_literals(&*f, nullptr, std::vector<std::string_view>{"ab", "zq"}));
}

TEST_F(LiteralQuery, OverlayChangedAddedAndDeletedFiles) {
  BigramOverlay overlay(100);
  overlay.record_change(5, "now holds ab");      // changed to hold it
  overlay.record_change(70, "no longer");        // changed not to
  overlay.forget_file(3);                        // deleted
  overlay.record_change(120, "added, ab too");   // beyond the build: not in the bitset
  {
    auto lock = overlay.read_lock();
    std::vector<std::string_view> lits{"ab"};
    EXPECT_EQ(ids(candidates_for_literals(&*f, &overlay, lits), 100), (std::vector<std::size_t>{5}));
    Bitset plan = *query_literal(*f, "ab");
    apply_overlay(plan, &overlay);
    EXPECT_EQ(ids(plan, 100), (std::vector<std::size_t>{5, 70}));  // no key test for plans
  }
  // A deleted file that comes back gets a key list again.
  overlay.record_change(3, "xab");
  auto lock = overlay.read_lock();
  EXPECT_EQ(ids(candidates_for_literals(&*f, &overlay, std::vector<std::string_view>{"ab"}), 100),
            (std::vector<std::size_t>{3, 5}));
}

// Files 0..9 hold "ab" only, 10..19 "ab" and "cd", 20..29 "ab", "cd" and "ef" (as separate words, so no
// other pair of these letters); 30..99 hold "zz", which is in too many files to keep a column.
TEST(AtLeastOf, CountsTheKeysEachFileHolds) {
  Corpus c;
  for (int i = 0; i < 100; ++i) {
    std::string text = "zz";
    if (i < 30) text += " ab";
    if (i >= 10 && i < 30) text += " cd";
    if (i >= 20 && i < 30) text += " ef";
    c.add(fmt::format("f{}", i), text);
  }
  const std::optional<BigramFilter> f = c.build();
  ASSERT_TRUE(f);
  auto range = [](std::size_t from, std::size_t to) {
    std::vector<std::size_t> v;
    for (std::size_t i = from; i < to; ++i) v.push_back(i);
    return v;
  };
  const std::vector<std::uint16_t> abc{key("ab"), key("cd"), key("ef")};
  EXPECT_EQ(ids(at_least_of(*f, abc, 3), 100), range(20, 30));
  EXPECT_EQ(ids(at_least_of(*f, abc, 2), 100), range(10, 30));
  EXPECT_EQ(ids(at_least_of(*f, abc, 1), 100), range(0, 30));
  // A key listed twice counts twice.
  EXPECT_EQ(ids(at_least_of(*f, std::vector<std::uint16_t>{key("ef"), key("ef")}, 2), 100), range(20, 30));
  // zz has no column: it counts everywhere, so it lowers the count the others need.
  EXPECT_EQ(ids(at_least_of(*f, std::vector<std::uint16_t>{key("zz"), key("cd"), key("ef")}, 2), 100), range(10, 30));
  // No key constrains, or the count is met by the keys without a column: no constraint.
  EXPECT_FALSE(at_least_of(*f, abc, 0));
  EXPECT_FALSE(at_least_of(*f, std::vector<std::uint16_t>{key("zz"), key("ab")}, 1));
  // More than the keys can give: nothing.
  EXPECT_TRUE(ids(at_least_of(*f, abc, 4), 100).empty());
}

TEST(CoveredCount, SmallerOfOverlayAndFilter) {
  BigramFilter none;
  BigramOverlay overlay(500);
  EXPECT_EQ(covered_count(nullptr, nullptr, 300), 300u);
  EXPECT_EQ(covered_count(nullptr, &overlay, 300), 300u);
  EXPECT_EQ(covered_count(&none, &overlay, 600), 0u);  // the filter covers no file
}

TEST(QueryConstructors, FlattenAndSimplify) {
  using Q = BigramQuery;
  EXPECT_TRUE(Q::and_of({}).is_any());
  EXPECT_EQ(Q::and_of({Q(Q::Bigram{key("ab")}), Q(), Q::and_of({Q(Q::Bigram{key("cd")}), Q(Q::Bigram{key("ef")})})})
                .debug_string(),
            "and(\"ab\", \"cd\", \"ef\")");
  EXPECT_TRUE(Q::or_of({Q(Q::Bigram{key("ab")}), Q()}).is_any());
  EXPECT_EQ(Q::or_of({Q(Q::Bigram{key("ab")})}).debug_string(), "\"ab\"");
  std::vector<std::uint8_t> many(17, 'a');
  EXPECT_FALSE(Q::join_bytes(std::vector<std::uint8_t>(16, 'a'), many, false));  // 272 pairs
  EXPECT_FALSE(Q::join_bytes(std::nullopt, std::vector<std::uint8_t>{'a'}, false));
  EXPECT_EQ(Q::join_bytes(std::vector<std::uint8_t>{'a'}, std::vector<std::uint8_t>{'b', 'c'}, true)->debug_string(),
            "or(skip(\"ab\"), skip(\"ac\"))");
  const std::vector<std::uint16_t> keys{key("ab"), key("bc"), key("cd"), key("de")};
  EXPECT_EQ(Q::at_least(keys, 3).debug_string(),
            "or(and(\"ab\", \"bc\", \"cd\"), and(\"ab\", \"bc\", \"de\"), and(\"ab\", \"cd\", \"de\"), "
            "and(\"bc\", \"cd\", \"de\"))");
  EXPECT_TRUE(Q::at_least(keys, 0).is_any());
}

TEST(RegexPlan, ShapesOfExamples) {
  struct Case {
    const char* pattern;
    const char* plan;  // "" = no plan
  } cases[] = {
      {"foo|ba", "or(and(\"fo\", \"oo\", skip(\"fo\")), \"ba\")"},
      {"a[bd]c", "and(or(\"ab\", \"ad\"), or(\"bc\", \"dc\"), skip(\"ac\"))"},
      {"[a-z]+x", ""},
      {"ab+", "\"ab\""},
      {"ab+c", "and(\"ab\", \"bc\")"},
      {"(?:ab){2}", "and(\"ab\", \"ba\")"},
      {"\\Qa.b\\E", "and(\"a.\", \".b\", skip(\"ab\"))"},
      {"(?i)AB", "\"ab\""},
      {"(?P<x>ab)|cd", "or(\"ab\", \"cd\")"},
      {"a\\sb", "skip(\"ab\")"},  // \s holds non-printable bytes: no join with it, a skip across it
      {"a\\s", ""},
      {"a b", "and(\"a \", \" b\", skip(\"ab\"))"},
      {"a.b", "skip(\"ab\")"},
      {"x(a?b?){2}", ""},     // nullable repeated part: no join of its own ends
      {"ab|", ""},
      {"(?x)a b", ""},        // not the matcher's syntax
      {"a(", ""},
      {"\\1", ""},
  };
  for (const Case& c : cases) {
    auto plan = plan_for_regex(c.pattern);
    EXPECT_EQ(plan ? plan->debug_string() : "", c.plan) << c.pattern;
  }
}

TEST(RegexPlan, ParsesTheMatcherSyntax) {
  for (const char* p : {"a{,3}", "a{", "a{x}", "\\pL+", "\\p{Greek}", "\\12", "\\0", "a*?", "[[:alpha:]]", "[\\d-z]",
                        "\\z", "(?s).", "\\C", "[]a]", "[^]a]", "(?U)a", "(?-i)a", "(?i-s:a)", "()", "|", "(|a)",
                        "\\Qab", "\\Qa\\Eb*", "\\Q\\\\E", "\\x41\\x{42}", "[\\x00-\\xff]"})
    EXPECT_TRUE(parse_regex_for_plan(p)) << p;
  for (const char* p : {"(?<n>a)", "\\8", "a**", "a+*", "\\Z", "\\e", "[a-\\d]", "x{2}{3}", "\\x{100}", "a{1001}",
                        "*a", "[a", "(a", "a)", "\\"})
    EXPECT_FALSE(parse_regex_for_plan(p)) << p;
}

}  // namespace
}  // namespace quarn_search::bigram
