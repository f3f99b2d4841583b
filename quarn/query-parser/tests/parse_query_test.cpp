/*
 * Runs queries through the parser under each search kind and compares the describe() form of the
 * result with a table. A query can appear in several tables because its result depends on the
 * kind: "src/ foo" gives a path segment and a text under GrepConfig, but two texts under
 * DirSearchConfig. Further tests cover white space, parse_constraints, grep_text, copies and very
 * long input. Results are views, so each query string must stay alive while its result is read.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn/query-parser/parser.h"
#include "quarn/query-parser/tests/describe.h"

namespace quarn_query_parser {
namespace {

using namespace std::string_view_literals;
using testing::describe;

struct QueryCase {
  std::string_view query;
  std::string_view expected;  // describe() form of the parsed query
};

template <ParserConfig C>
void check_queries(const std::vector<QueryCase>& cases) {
  const C config;
  for (const auto& c : cases) {
    const QuarnQuery parsed = parser::parse_query(config, c.query);
    EXPECT_EQ(describe(parsed), c.expected) << "query: '" << c.query << "'";
    // Comparing pointers, not contents, shows that raw_query is a view of the given bytes and that
    // trimming did not move its start.
    EXPECT_EQ(parsed.raw_query.data(), c.query.data()) << c.query;
    EXPECT_EQ(parsed.raw_query.size(), c.query.size()) << c.query;
  }
}

// A query belongs here only if all five kinds agree on it. "*.rs" does not: it is an Extension
// under GrepConfig and a Glob under DirSearchConfig.
const std::vector<QueryCase> kEveryQueryKind = {
    {"", "[] Empty"},
    {"   ", "[] Empty"},
    {"\t\n", "[] Empty"},
    {"  foo  ", "[] Text\"foo\""},
    {"foo bar", "[] Parts[\"foo\",\"bar\"]"},
    {"!test", "[Not(Text\"test\")] Empty"},
    {"!test foo", "[Not(Text\"test\")] Text\"foo\""},
    {"\\!foo bar", "[] Parts[\"\\!foo\",\"bar\"]"},
};

TEST(ParseQuery, EveryKind) {
  check_queries<GrepConfig>(kEveryQueryKind);
  check_queries<AiGrepConfig>(kEveryQueryKind);
  check_queries<FileSearchConfig>(kEveryQueryKind);
  check_queries<DirSearchConfig>(kEveryQueryKind);
  check_queries<MixedSearchConfig>(kEveryQueryKind);
}

// Here file names and git:m are plain text, so "a.rs b.rs" gives two texts and no constraint.
TEST(ParseQuery, Grep) {
  check_queries<GrepConfig>({
      {"*.rs", "[Extension\"rs\"] Empty"},
      {"src/", "[] Text\"src/\""},  // a lone path segment stays text
      {"src/ foo", "[PathSegment\"src\"] Text\"foo\""},
      {"x:12", "[] Text\"x:12\""},  // never a location
      {"foo bar:3", "[] Parts[\"foo\",\"bar:3\"]"},
      {"a.rs b.rs", "[] Parts[\"a.rs\",\"b.rs\"]"},
      {"*.rs !test src/ parse_query", "[Extension\"rs\", Not(Text\"test\"), PathSegment\"src\"] Text\"parse_query\""},
      {"git:m foo", "[] Parts[\"git:m\",\"foo\"]"},
      {"*.rs *.ts", "[Extension\"rs\", Extension\"ts\"] Empty"},
  });
}

// Only the first plain file name becomes a FilePath; later ones are text. "a.rs b.rs *.ts"
// therefore has the text b.rs and keeps a.rs as a constraint, while "a.rs *.ts" has no text, so
// a.rs moves back. A FilePath inside a Not does not move: "!b.rs *.ts" ends with Empty.
TEST(ParseQuery, AiGrep) {
  check_queries<AiGrepConfig>({
      {"foo.rs", "[] Text\"foo.rs\""},
      {"foo.rs bar", "[FilePath\"foo.rs\"] Text\"bar\""},
      {"a.rs b.rs", "[FilePath\"a.rs\"] Text\"b.rs\""},
      {"a.rs b.rs c.rs", "[FilePath\"a.rs\"] Parts[\"b.rs\",\"c.rs\"]"},
      {"a.rs *.ts", "[Extension\"ts\"] Text\"a.rs\""},
      {"a.rs b.rs *.ts", "[FilePath\"a.rs\", Extension\"ts\"] Text\"b.rs\""},
      // Relocation removes the first file path wherever it stands and keeps the others in order.
      {"*.ts a.rs src/", "[Extension\"ts\", PathSegment\"src\"] Text\"a.rs\""},
      {"!a.rs", "[Not(FilePath\"a.rs\")] Empty"},
      {"!b.rs a.rs", "[Not(FilePath\"b.rs\")] Text\"a.rs\""},
      {"!b.rs *.ts", "[Not(FilePath\"b.rs\"), Extension\"ts\"] Empty"},
      {"src/", "[] Text\"src/\""},
      {"src/main.rs", "[] Text\"src/main.rs\""},
      {"x:12", "[] Text\"x:12\""},
      {"a.rs:12 x", "[] Parts[\"a.rs:12\",\"x\"]"},
      {"*foo* bar", "[Glob\"*foo*\"] Text\"bar\""},
  });
}

TEST(ParseQuery, FileSearch) {
  check_queries<FileSearchConfig>({
      {"foo.rs:12", "[] Text\"foo.rs\" @Line 12"},
      {"main.rs(12,3)", "[] Text\"main.rs\" @Position 12,3"},
      {"foo bar.rs:3:4", "[] Parts[\"foo\",\"bar.rs\"] @Position 3,4"},
      {"a:1 b:2", "[] Parts[\"a:1\",\"b\"] @Line 2"},  // only the last part is looked at
      {"a:1 b", "[] Parts[\"a:1\",\"b\"]"},
      {":5", "[] Text\"\" @Line 5"},  // a lone token keeps its empty text
      {"a b :5", "[] Parts[\"a\",\"b\",\"\"] @Line 5"},
      {"*.rs :5", "[Extension\"rs\"] Empty @Line 5"},  // one empty part of several tokens is Empty
      {":5 :6", "[] Parts[\":5\",\"\"] @Line 6"},
      {"*.rs:5", "[Extension\"rs:5\"] Empty"},
      {"git:m main.rs:10", "[GitStatus:Modified] Text\"main.rs\" @Line 10"},
      {"main.rs:10 git:m", "[GitStatus:Modified] Text\"main.rs\" @Line 10"},
      {"src/", "[] Text\"src/\""},
      {"/src", "[] Text\"/src\""},
      {"src/:12", "[] Text\"src/\" @Line 12"},
      {"src/ main.rs", "[PathSegment\"src\"] Text\"main.rs\""},
      {"st:x foo", "[] Parts[\"st:x\",\"foo\"]"},
      {"git:m", "[GitStatus:Modified] Empty"},
      {"foo*", "[Glob\"foo*\"] Empty"},
      {"a.rs b.rs", "[] Parts[\"a.rs\",\"b.rs\"]"},
  });
}

// "*.rs" is a Glob here, not an Extension, and src/ stays text even beside another token.
TEST(ParseQuery, DirSearch) {
  check_queries<DirSearchConfig>({
      {"*.rs", "[Glob\"*.rs\"] Empty"},
      {"*", "[Glob\"*\"] Empty"},
      {"src/", "[] Text\"src/\""},
      {"src/ foo", "[] Parts[\"src/\",\"foo\"]"},
      {"foo:3", "[] Text\"foo\" @Line 3"},
      {"*.rs foo:3", "[Glob\"*.rs\"] Text\"foo\" @Line 3"},
      {"git:m x", "[] Parts[\"git:m\",\"x\"]"},
  });
}

// A range without columns gets column 0 at both ends, so "foo:1-5" is 1,0-5,0. In "foo.rs:1:2-3"
// the 3 is a column, and the end takes its line from the start: 1,2-1,3.
TEST(ParseQuery, MixedSearch) {
  check_queries<MixedSearchConfig>({
      {"*.rs", "[Extension\"rs\"] Empty"},
      {"src/ foo", "[] Parts[\"src/\",\"foo\"]"},
      {"git:m foo.rs:1:2-3", "[GitStatus:Modified] Text\"foo.rs\" @Range 1,2-1,3"},
      {"type:rust x", "[FileType\"rust\"] Text\"x\""},
      {"foo:1-5", "[] Text\"foo\" @Range 1,0-5,0"},
  });
}

// Every Unicode White_Space character separates tokens and is trimmed; look-alikes do not.
TEST(ParseQuery, UnicodeWhiteSpace) {
  const std::string_view white[] = {
      "\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00A0", "\u1680", "\u2000", "\u2005",
      "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  const GrepConfig config;
  for (auto ws : white) {
    // The doubled separator in the middle shows that a run of white space gives no empty token.
    const std::string query = testing::cat({ws, "foo", ws, ws, "bar", ws});
    EXPECT_EQ(describe(parser::parse_query(config, query)), "[] Parts[\"foo\",\"bar\"]")
        << "separator bytes: " << ::testing::PrintToString(ws);
  }
  const std::string_view not_white[] = {
      "\u200B",        // zero width space
      "\u180E",        // Mongolian vowel separator (no longer White_Space)
      "\uFEFF",        // byte order mark
      "\u3001",        // ideographic comma, one past U+3000
      "\u200B\u2010",  // neighbours of the U+2000 block
      "\xC2",          // a lone lead byte
      "\xE3\x80",      // a truncated U+3000
      "\x1C",          // information separator (not White_Space)
  };
  // U+0085 and U+00A0 begin with the byte C2, and U+3000 is E3 80 80. The lone C2 and the cut E3
  // 80 therefore fail here if a check matches only the first bytes of a separator.
  for (auto other : not_white) {
    const std::string query = testing::cat({"foo", other, "bar"});
    const auto parsed = parser::parse_query(config, query);
    EXPECT_EQ(describe(parsed), testing::cat({"[] Text", testing::quoted(query)}))
        << "bytes: " << ::testing::PrintToString(other);
  }
  // Trimming leaves raw_query untouched.
  const std::string padded = "\u3000\u00A0x\t";
  EXPECT_EQ(parser::parse_query(config, padded).raw_query, padded);
}

TEST(ParseConstraints, AgentRulesWithoutTextOrRelocation) {
  const auto check = [](std::string_view query, std::vector<std::string> expected) {
    std::vector<std::string> got;
    for (const auto& c : parser::parse_constraints(query)) got.push_back(describe(c));
    EXPECT_EQ(got, expected) << "query: '" << query << "'";
  };
  check("", {});
  check("   ", {});
  check("src/", {"PathSegment\"src\""});
  check("a.rs b.rs", {"FilePath\"a.rs\"", "FilePath\"b.rs\""});
  check("foo *.rs !test\tbar", {"Extension\"rs\"", "Not(Text\"test\")"});
  // git:m is no constraint under the agent rules, so it is dropped like other text.
  check("git:m type:rust", {"FileType\"rust\""});
  check("main.rs:12", {});
}

TEST(GrepText, Unescaping) {
  const auto text = [](std::string_view t) {
    QuarnQuery query;
    query.fuzzy_query.value = FuzzyQuery::Text{t};
    return query;
  };
  const auto parts = [](std::vector<std::string_view> p) {
    QuarnQuery query;
    query.fuzzy_query.value = FuzzyQuery::Parts{std::move(p)};
    return query;
  };
  EXPECT_EQ(text("\\!foo").grep_text(), "!foo");
  // In the third part the byte after the first backslash is another backslash, not '!', '*' or
  // '/', so both stay.
  EXPECT_EQ(parts({"\\*x", "\\/y", "\\\\z"}).grep_text(), "*x /y \\\\z");
  EXPECT_EQ(text("\\x").grep_text(), "\\x");
  EXPECT_EQ(text("\\!").grep_text(), "!");
  // One byte is below the minimum of two, and there is no second byte to look at.
  EXPECT_EQ(text("\\").grep_text(), "\\");
  EXPECT_EQ(text("").grep_text(), "");
  EXPECT_EQ(text("a\\!b").grep_text(), "a\\!b");
  EXPECT_EQ(QuarnQuery{}.grep_text(), "");
  // An empty text still gets its separators, hence the two spaces between a and b.
  EXPECT_EQ(parts({"a", "", "b"}).grep_text(), "a  b");

  // Through the parser: escaped tokens stay text, and only grep_text drops the backslash.
  const auto parsed = parser::parse_query(GrepConfig{}, "\\!foo \\*.rs *.ts \\/src/");
  EXPECT_EQ(describe(parsed), "[Extension\"ts\"] Parts[\"\\!foo\",\"\\*.rs\",\"\\/src/\"]");
  EXPECT_EQ(parsed.grep_text(), "!foo *.rs /src/");
}

TEST(QuarnQuery, CopiesAreEqualAndIndependent) {
  const std::string text = "!*.rs !test foo bar";
  const auto parsed = parser::parse_query(FileSearchConfig{}, text);
  QuarnQuery copy = parsed;
  EXPECT_EQ(copy, parsed);
  // Destroys the copy's last Not. The original is described afterwards, so a cell shared without
  // shared ownership would be read after it was freed.
  copy.constraints.pop_back();
  EXPECT_NE(copy, parsed);
  EXPECT_EQ(describe(parsed), "[Not(Extension\"rs\"), Not(Text\"test\")] Parts[\"foo\",\"bar\"]");
}

// No time is measured: a quadratic parse would give the same counts and show only as a very slow
// run.
TEST(ParseQuery, LongQueriesStayLinear) {
  // Many tokens, long tokens and long runs of location punctuation must all parse in one pass.
  std::string many;
  for (int i = 0; i < 50000; ++i) many += "!abcd *.rs foo ";
  const auto parsed = parser::parse_query(FileSearchConfig{}, many);
  EXPECT_EQ(parsed.constraints.size(), 100000u);
  EXPECT_EQ(parsed.fuzzy_query.texts().size(), 50000u);

  std::string colons;
  for (int i = 0; i < 300000; ++i) colons += "a:";
  colons += "9";
  // The leading x makes the fuzzy text Parts, so the location is split off the last part. Only
  // ":9" goes, which leaves the run two bytes shorter.
  const std::string query = testing::cat({"x ", colons});
  const auto located = parser::parse_query(FileSearchConfig{}, query);
  ASSERT_TRUE(located.location);
  EXPECT_EQ(describe(*located.location), "Line 9");
  // ASSERT stops the test here, because the next line indexes the second text.
  ASSERT_EQ(located.fuzzy_query.texts().size(), 2u);
  EXPECT_EQ(located.fuzzy_query.texts()[1].size(), colons.size() - 2);

  // About a million '!' stay one text; a parser that recursed for each one would go that deep.
  const std::string one_token(1 << 20, '!');
  EXPECT_EQ(describe(parser::parse_query(MixedSearchConfig{}, one_token)), testing::cat({"[] Text", testing::quoted(one_token)}));
}

}  // namespace
}  // namespace quarn_query_parser
