#include "quarn/core/grep/sinks.h"
#include "quarn/core/language/language_id.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarn_search {
namespace {

using quarn_grep::LineSearcher;
using quarn_grep::LineSearcherSettings;

FileItem file_with(LanguageId language = LanguageId::None, std::uint8_t extra_flags = 0) {
  FileItem f;
  f.flags = static_cast<std::uint8_t>((static_cast<unsigned>(language) << file_flags::kLanguageShift) | extra_flags);
  return f;
}

std::vector<GrepMatch> plain(std::string_view buf, std::string_view needle, SinkParams p = {},
                             const FileItem& file = file_with(), bool fold = false,
                             std::optional<std::size_t> first_line_len = std::nullopt) {
  const LiteralMatcher m = fold ? LiteralMatcher::folded(needle) : LiteralMatcher::exact(needle);
  PlainTextSink sink(file, p, m, first_line_len);
  EXPECT_TRUE(quarn_grep::search_bytes(LineSearcher(), m, buf, sink).has_value());
  return sink.take_matches();
}

std::vector<GrepMatch> several(std::string_view buf, std::vector<std::string> patterns, SinkParams p = {}) {
  const AhoCorasick ac = AhoCorasick::build(patterns, false);
  const FileItem file = file_with();
  AhoCorasickSink sink(file, p, ac);
  EXPECT_TRUE(quarn_grep::search_bytes(LineSearcher(), AhoCorasickLineMatcher(ac), buf, sink).has_value());
  return sink.take_matches();
}

std::vector<GrepMatch> regex(std::string_view buf, std::string_view pattern, bool multi_line, SinkParams p = {}) {
  auto re = GrepRegex::compile(pattern, false);
  EXPECT_TRUE(re.has_value());
  const FileItem file = file_with();
  RegexSink sink(file, p, *re);
  EXPECT_TRUE(quarn_grep::search_bytes(LineSearcher({.allow_multi_line = multi_line}),
                                       RegexLineMatcher(*re, multi_line), buf, sink)
                  .has_value());
  return sink.take_matches();
}

TEST(Sinks, OverlappingRangesForOneLiteralNonOverlappingForSeveral) {
  auto p = plain("aaaa\n", "aa");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].match_ranges, (MatchRanges{{0, 2}, {1, 3}, {2, 4}}));
  EXPECT_EQ(p[0].col, 0u);
  auto a = several("aaaa\n", {"aa"});
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].match_ranges, (MatchRanges{{0, 2}, {2, 4}}));
  auto r = regex("xaaaa\n", "aa", false);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].match_ranges, (MatchRanges{{1, 3}, {3, 5}}));
  EXPECT_EQ(r[0].col, 1u);
  // Folded search finds both cases; five ranges spill past the inline four.
  auto f = plain("xAxaxAxaxa", "a", {}, file_with(), true);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].match_ranges.size(), 5u);
  EXPECT_TRUE(f[0].match_ranges.spilled());
  EXPECT_EQ(f[0].match_ranges[4], (MatchRange{9, 10}));
}

TEST(Sinks, LineEndsCutsAndOffsets) {
  // The matched line loses all trailing CR/LF; a context line only one CR.
  auto m = plain("abc\r\nx\r\r\nz", "abc", {.after_context = 1});
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].line_content, "abc");
  EXPECT_EQ(m[0].context_after, (std::vector<std::string>{"x\r"}));
  m = plain("q\nx\r\nabc\r\r\n", "abc", {.before_context = 1});
  EXPECT_EQ(m[0].context_before, (std::vector<std::string>{"x"}));
  EXPECT_EQ(m[0].line_content, "abc");
  EXPECT_EQ(m[0].line_number, 3u);
  EXPECT_EQ(m[0].byte_offset, 5u);

  // 600 bytes with the needle at 550: cut to 512, the record stays without ranges.
  std::string long_line(600, 'a');
  long_line.replace(550, 6, "needle");
  m = plain(long_line + "\n", "needle");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].line_content.size(), 512u);
  EXPECT_TRUE(m[0].match_ranges.empty());
  EXPECT_EQ(m[0].col, 0u);
  // Byte 512 continues a two-byte character: the cut goes back to 511.
  std::string wide(511, 'b');
  wide += "\xC3\xA9zzz";
  m = plain(wide, "zzz");
  EXPECT_EQ(m[0].line_content.size(), 511u);
  // Ranges are searched in the display text only: a needle cut in half by the cut shows no range.
  std::string edge(510, 'c');
  edge += "needle";
  m = plain(edge, "needle");
  EXPECT_TRUE(m[0].match_ranges.empty());
  // Invalid UTF-8 becomes U+FFFD in the text; ranges stay byte offsets of the raw line.
  m = plain("\xFFkey\n", "key");
  EXPECT_EQ(m[0].line_content, "\xEF\xBF\xBDkey");
  EXPECT_EQ(m[0].match_ranges, (MatchRanges{{1, 4}}));
}

TEST(Sinks, ContextLines) {
  auto m = plain("hit\nb\n", "hit", {.before_context = 2, .after_context = 3});
  ASSERT_EQ(m.size(), 1u);
  EXPECT_TRUE(m[0].context_before.empty());
  EXPECT_EQ(m[0].context_after, (std::vector<std::string>{"b"}));
  m = plain("a\n\nhit\n\nb", "hit", {.before_context = 5, .after_context = 5});
  EXPECT_EQ(m[0].context_before, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(m[0].context_after, (std::vector<std::string>{"", "b"}));
}

TEST(Sinks, MaxMatchesPerFile) {
  EXPECT_EQ(plain("a\na\na\n", "a", {.max_matches_per_file = 1}).size(), 1u);
  EXPECT_EQ(plain("a\na\na\n", "a", {.max_matches_per_file = 0}).size(), 3u);
  EXPECT_EQ(several("a\na\na\n", {"a"}, {.max_matches_per_file = 2}).size(), 2u);
}

TEST(Sinks, DefinitionModes) {
  const std::string src = "pub fn parse_config() {\n    let c = parse_config();\n";
  const FileItem rust = file_with(LanguageId::Rust);
  auto m = plain(src, "parse_config", {.definition_mode = 1}, rust);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_TRUE(m[0].is_definition);
  EXPECT_FALSE(m[1].is_definition);
  m = plain(src, "parse_config", {.definition_mode = 2}, rust);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].line_number, 1u);
  m = plain(src, "parse_config", {.definition_mode = 3}, rust);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].line_number, 2u);
  // A binary-flagged file, a line over 256 bytes and a line with a NUL are never definitions.
  EXPECT_TRUE(plain(src, "parse_config", {.definition_mode = 2}, file_with(LanguageId::Rust, file_flags::kBinary)).empty());
  const std::string long_def = "pub fn parse_config() {" + std::string(300, ' ') + "}\n";
  EXPECT_TRUE(plain(long_def, "parse_config", {.definition_mode = 2}, rust).empty());
  EXPECT_TRUE(plain(std::string("pub fn parse_config() {\0}\n", 26), "parse_config", {.definition_mode = 2}, rust).empty());
  // Mode 0: no test.
  EXPECT_FALSE(plain(src, "parse_config", {}, rust)[0].is_definition);
}

TEST(Sinks, NeedleAcrossALineEndHighlightsItsFirstLine) {
  auto m = plain("first\nsecond\nthird\n", "first\nsecond", {.after_context = 1}, file_with(), false, 5);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].line_content, "first");
  EXPECT_EQ(m[0].match_ranges, (MatchRanges{{0, 5}}));
  EXPECT_EQ(m[0].context_after, (std::vector<std::string>{"second"}));
  m = plain("xFIRST\nsecond\n", "first\nsecond", {}, file_with(), true, 5);
  EXPECT_EQ(m[0].match_ranges, (MatchRanges{{1, 6}}));
}

TEST(Sinks, RegexRunOverThreeLinesPutsTheRestFirstInAfterContext) {
  auto m = regex("zero\nab\r\ncd\nef\ntail\nmore\n", "b\\s+cd\\s+e", true, {.after_context = 1});
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].line_number, 2u);
  EXPECT_EQ(m[0].line_content, "ab");
  EXPECT_EQ(m[0].match_ranges, (MatchRanges{{1, 2}}));
  EXPECT_EQ(m[0].context_after, (std::vector<std::string>{"cd", "ef", "tail"}));
  // Line by line, a crossing match is replaced by the first match within one line.
  m = regex("ab\ncd\nxb\n", "b[\\s\\S]?", false);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].line_number, 1u);
  EXPECT_EQ(m[1].line_number, 3u);
  // ^ and $ match at line ends; an empty match never loops.
  m = regex("ab\ncab\n", "^ab$", false);
  ASSERT_EQ(m.size(), 1u);
  m = regex("abc\n", "x*", false);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].match_ranges.size(), 3u);  // the empty match at the line end is not shown
}

TEST(TrimLeadingWhitespace, ShiftsColumnAndRanges) {
  GrepMatch g;
  g.line_content = "    foo()";
  g.col = 4;
  g.match_ranges = {{4, 7}, {1, 2}};
  g.context_before = {"\t x"};
  g.context_after = {"\xE3\x80\x80y"};  // U+3000
  g.trim_leading_whitespace();
  EXPECT_EQ(g.line_content, "foo()");
  EXPECT_EQ(g.col, 0u);
  EXPECT_EQ(g.match_ranges, (MatchRanges{{0, 3}, {0, 0}}));
  EXPECT_EQ(g.context_before, (std::vector<std::string>{"x"}));
  EXPECT_EQ(g.context_after, (std::vector<std::string>{"y"}));
}

TEST(Regex, InvalidPatternsGiveTheEngineErrorText) {
  auto re = GrepRegex::compile("(", false);
  ASSERT_FALSE(re.has_value());
  EXPECT_EQ(re.error(), "missing ): (");
  EXPECT_FALSE(GrepRegex::compile("a{1001}", false).has_value());
  // A pattern whose program exceeds the memory cap fails instead of growing without bound.
  EXPECT_FALSE(GrepRegex::compile("(((a{100}){100}){100})", false).has_value());
  auto ci = GrepRegex::compile("HeLLo", true);
  ASSERT_TRUE(ci.has_value());
  EXPECT_EQ(ci->find_at("say hello", 0), (quarn_grep::Match{4, 9}));
  // Bytes, not characters: a dot matches an invalid byte.
  auto dot = GrepRegex::compile("a.b", false);
  EXPECT_EQ(dot->find_at("a\xFF" "b", 0), (quarn_grep::Match{0, 3}));
}

// The whole-text check never turns away a text that holds a match, and turns away texts without the
// literal pieces every match needs.
TEST(Regex, MayMatchIsFalseOnlyWithoutAMatch) {
  struct Case {
    const char* pattern;
    bool case_insensitive;
    const char* text;
    bool may;
  };
  const Case cases[] = {
      {"struct [a-z_]+_ops \\{", false, "x\nstruct file_ops {\n", true},
      {"struct [a-z_]+_ops \\{", false, "struct file_operations {\n", false},
      {"struct [a-z_]+_ops \\{", false, "STRUCT FILE_OPS {", true},  // no match, but the pieces are there
      {"foo|barbaz", false, "a barbaz", true},
      {"foo|barbaz", false, "fo bar baz", false},
      {"HeLLo", true, "say hello", true},
      {"hello", true, "SAY HELLO", true},
      {"[0-9]+", false, "abc", true},  // no piece: unknown
      {"(?i)ab.cd", false, "AB-CD", true},
      {"ab\ncd", false, "ab\ncd", true},
      {"ab\ncd", false, "ab cd", false},
      {"caf\xc3\xa9", true, "CAF\xc3\x89", true},  // a piece above 0x7F: not checked
  };
  for (const Case& c : cases) {
    auto re = GrepRegex::compile(c.pattern, c.case_insensitive);
    ASSERT_TRUE(re.has_value()) << c.pattern;
    EXPECT_EQ(re->may_match(c.text), c.may) << c.pattern << " in " << c.text;
    if (re->find_at(c.text, 0)) {
      EXPECT_TRUE(re->may_match(c.text)) << c.pattern;
    }
  }
}

// The engine starts at the first line holding a piece every match needs (the one with the rarest byte),
// only for an expression that cannot match a line feed; the lines and ranges found are those of a search
// from the start.
TEST(Sinks, RegexStartsAtTheFirstLineWithTheNeededPiece) {
  struct Case {
    const char* pattern;
    std::optional<std::size_t> earliest;
  };
  const std::string text = "struct a {\nint x;\n  struct b_ops {\nstruct c_ops {\n";  // line 3 at 18
  for (const Case& c : std::initializer_list<Case>{
           {"struct [a-z_]+_ops \\{", 18},  // "_ops {" (its "{" is rarer than any byte of "struct ")
           {"[a-z]+_OPS", 18},                // looked for in either case
           {"struct.*_ops", 18},              // "." stops at line ends
           {"(a|c)_ops", 0},                  // no piece in every match
           {"(?s)struct.*_ops", 0},           // "." crosses line ends
           {"b\\s+_ops", 0},                // \s matches a line feed
           {"[^x]_ops", 0},                   // so may a negated class
           {"zzz_never", std::nullopt},
       }) {
    auto re = GrepRegex::compile(c.pattern, false);
    ASSERT_TRUE(re.has_value()) << c.pattern;
    EXPECT_EQ(re->earliest_line(text), c.earliest) << c.pattern;
  }
  auto m = regex(text, "struct [a-z_]+_ops \\{", false);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].line_number, 3u);
  EXPECT_EQ(m[0].match_ranges, (MatchRanges{{2, 16}}));
  EXPECT_EQ(m[1].line_number, 4u);
}

}  // namespace
}  // namespace quarn_search
