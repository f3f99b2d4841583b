/*
 * Checks how a single search token becomes a constraint, or stays text, under five parser
 * configurations. Each table row pairs a token with the describe() form of its result, and
 * check_tokens parses the rows under the configuration given as template argument. Tokens on which
 * all configurations agree sit in one shared table; the other tables repeat many of the same
 * tokens, so differences between search kinds can be compared. The last tests call the helpers
 * directly and pin how constraint values copy and are numbered.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn/query-parser/constraints.h"
#include "quarn/query-parser/parser.h"
#include "quarn/query-parser/tests/describe.h"
#include "quarn/query-parser/wildcard.h"

namespace quarn_query_parser {
namespace {

using namespace std::string_view_literals;
using testing::describe;

// Both views point at string literals, so they outlive the tables. A view made from a plain
// literal stops at the first NUL, so such tokens are tested apart from the tables.
struct TokenCase {
  std::string_view token;
  std::string_view expected;  // describe() form; "-" means the token is text
};

// A mismatch does not stop the loop, and all rows fail at the same source line, so the printed
// token is what identifies the broken row.
template <ParserConfig C>
void check_tokens(const std::vector<TokenCase>& cases) {
  const C config;
  for (const auto& c : cases) {
    EXPECT_EQ(describe(parser::parse_token(c.token, config)), c.expected) << "token: '" << c.token << "'";
  }
}

// Rules that hold for every search kind: escapes, bare negation words and the negated-text fallback.
const std::vector<TokenCase> kEveryKind = {
    {"", "-"},
    {"\\", "-"},
    {"\\!x", "-"},
    {"\\*.rs", "-"},
    {"\\/src/", "-"},
    {"!", "-"},
    {"!!", "-"},
    {"!ab", "-"},  // 3 bytes: too short to be a negation
    {"!abc", "Not(Text\"abc\")"},
    {"!test", "Not(Text\"test\")"},
    {"!..", "-"},
    {"!....", "-"},  // long enough, but no letter or digit
    {"!\\abc", "Not(Text\"\\abc\")"},
    {"!\\!!", "-"},
    // Alphanumeric is Unicode Alphabetic or a numeric category (Nd, Nl, No), on UTF-8 text.
    {"!é.", "Not(Text\"é.\")"},
    {"!日本", "Not(Text\"日本\")"},
    {"!١٢٣", "Not(Text\"١٢٣\")"},   // Arabic-Indic digits, Nd
    {"!Ⅻ.", "Not(Text\"Ⅻ.\")"},     // Roman numeral, Nl
    {"!½.", "Not(Text\"½.\")"},     // vulgar fraction, No
    {"!——", "-"},                   // dashes only
    {"!\xff\xfe\xfd", "-"},         // invalid UTF-8 has no class
    {"!\xe6\x97", "-"},             // truncated letter
    {"!ab\xc2", "Not(Text\"ab\xc2\")"},
};

// A row belongs in this table only if all five configurations agree on it. The negated-text
// fallback needs 4 bytes, not 4 characters: "!½." has three characters but passes, because ½ takes
// two bytes, while "!ab" has three of each and stays text.
TEST(TokenRules, EveryKind) {
  check_tokens<GrepConfig>(kEveryKind);
  check_tokens<AiGrepConfig>(kEveryKind);
  check_tokens<FileSearchConfig>(kEveryKind);
  check_tokens<DirSearchConfig>(kEveryKind);
  check_tokens<MixedSearchConfig>(kEveryKind);
}

TEST(TokenRules, Grep) {
  check_tokens<GrepConfig>({
      {"*.rs", "Extension\"rs\""},
      {"*", "-"},
      {"*.", "-"},
      {"*.rs/", "Extension\"rs/\""},
      {"*.rs:5", "Extension\"rs:5\""},
      {"*.{rs,ts}", "Glob\"*.{rs,ts}\""},
      {"*.{rs", "-"},
      {"foo*", "-"},
      {"*foo*", "-"},
      {"*.r?", "-"},
      {"src/*.rs", "Glob\"src/*.rs\""},
      {"{1,2}", "-"},
      {"{a,b}", "Glob\"{a,b}\""},
      {"{a,b}x}", "Glob\"{a,b}x}\""},  // the last '}' closes the group
      {"}a,b{", "-"},
      {"{ab}", "-"},
      {"src/", "PathSegment\"src\""},
      {"/a/b/", "PathSegment\"a/b\""},
      {"/src", "PathSegment\"src\""},
      {"a//", "PathSegment\"a\""},
      {"/", "-"},
      {"//", "-"},
      {"type:rust", "FileType\"rust\""},
      {"type:*.rs", "FileType\"*.rs\""},
      {"type:", "FileType\"\""},
      {"typed:x", "-"},
      {"git:m", "-"},
      {"st:", "-"},
      {"status:clea", "-"},
      {"g:*", "-"},
      {"foo.rs", "-"},
      {"!*.rs", "Not(Extension\"rs\")"},
      {"!*.", "-"},
      {"!*", "-"},
      {"!*.{a,b}", "Not(Glob\"*.{a,b}\")"},
      {"!*.{a,b}x", "Not(Glob\"*.{a,b}x\")"},
      {"!*x{a,b}", "Not(Glob\"*x{a,b}\")"},
      {"!/x/", "Not(PathSegment\"x\")"},
      {"!src/", "Not(PathSegment\"src\")"},
      {"!/", "-"},
      {"!//", "-"},
      {"!////", "-"},
      {"!st:u", "Not(Text\"st:u\")"},
      {"!type:rs", "Not(FileType\"rs\")"},
      {"!type:", "Not(FileType\"\")"},
      {"!a/*.rs", "Not(Glob\"a/*.rs\")"},
  });
}

// "*foo*" is a glob here though it is text for grep, but the rule is narrow: "foo*", "*a*b*" and
// "**" stay text. File paths are judged by what follows the last dot: "x.verylongex" has exactly
// 10 characters there and passes, "x.verylongext1" has 12 and does not, and "v1.2" fails because
// its extension begins with a digit.
TEST(TokenRules, AiGrep) {
  check_tokens<AiGrepConfig>({
      {"*.rs", "Extension\"rs\""},
      {"*", "-"},
      {"*.{rs,ts}", "Glob\"*.{rs,ts}\""},
      {"foo*", "-"},
      {"*foo*", "Glob\"*foo*\""},
      {"*fo?o*", "Glob\"*fo?o*\""},
      {"*a*b*", "-"},
      {"**", "-"},
      {"***", "-"},
      {"src/*.rs", "Glob\"src/*.rs\""},
      {"src/", "PathSegment\"src\""},
      {"a.rs/", "PathSegment\"a.rs\""},
      {"/a/b/", "PathSegment\"a/b\""},
      {"type:rust", "FileType\"rust\""},
      {"type:*.rs", "FileType\"*.rs\""},
      {"git:m", "-"},
      {"st:", "-"},
      {"status:clea", "-"},
      {"g:*", "-"},
      // File path shape: an extension of 1 to 10 ASCII letters and digits, beginning with a letter.
      {"foo.rs", "FilePath\"foo.rs\""},
      {"src/main.rs", "FilePath\"src/main.rs\""},
      {"foo.tar.gz", "FilePath\"foo.tar.gz\""},
      {".hidden", "FilePath\".hidden\""},
      {"x.verylongex", "FilePath\"x.verylongex\""},
      {"x.verylongext1", "-"},
      {"x.a1", "FilePath\"x.a1\""},
      {"README", "-"},
      {"v1.2", "-"},
      {"foo.", "-"},
      {"a.b-c", "-"},
      {"a.rs/b", "-"},
      {"?.rs", "-"},
      // A plain token tries the file path shape before the prefixes, a negated one after them.
      {"type:foo.rs", "FilePath\"type:foo.rs\""},
      {"!type:foo.rs", "Not(FileType\"foo.rs\")"},
      {"!a.rs", "Not(FilePath\"a.rs\")"},
      {"!foo:bar.rs", "Not(FilePath\"foo:bar.rs\")"},
      {"!*foo*", "Not(Glob\"*foo*\")"},
      {"!*.rs", "Not(Extension\"rs\")"},
      {"!*", "-"},
      {"!*.", "-"},
      {"!/x/", "Not(PathSegment\"x\")"},
      {"!st:u", "Not(Text\"st:u\")"},
  });
}

// Wildcards are looked at before the prefixes here, so "type:*.rs" and "g:*" are globs, not a type
// or a status. Negation shifts some results: "*" and "*." are text, yet "!*" and "!*." are negated
// globs. The 4-byte minimum binds only the text fallback, so "!g:" and "!a?" are negated at 3
// bytes. "st:M" names no status and stays text, while "!st:M" falls back to negated text. An empty
// status value fits all four names and resolves to Modified.
TEST(TokenRules, FileSearch) {
  check_tokens<FileSearchConfig>({
      {"*.rs", "Extension\"rs\""},
      {"*", "-"},
      {"*.", "-"},
      {"*.rs/", "Extension\"rs/\""},
      {"*.{rs,ts}", "Glob\"*.{rs,ts}\""},
      {"*.r?", "Glob\"*.r?\""},
      {"foo*", "Glob\"foo*\""},
      {"*foo*", "Glob\"*foo*\""},
      {"src/*.rs", "Glob\"src/*.rs\""},
      {"{1,2}", "Glob\"{1,2}\""},
      {"a[bc]", "Glob\"a[bc]\""},
      {"src/", "PathSegment\"src\""},
      {"/a/b/", "PathSegment\"a/b\""},
      {"/", "-"},
      {"//", "-"},
      {"a//", "PathSegment\"a\""},
      {"type:rust", "FileType\"rust\""},
      {"type:*.rs", "Glob\"type:*.rs\""},
      {"type:", "FileType\"\""},
      {"typed:x", "-"},
      // Git status: the value is a case-sensitive prefix of modified, untracked, staged or clean.
      {"git:m", "GitStatus:Modified"},
      {"g:", "GitStatus:Modified"},
      {"st:", "GitStatus:Modified"},
      {"git:", "GitStatus:Modified"},
      {"status:", "GitStatus:Modified"},
      {"st:u", "GitStatus:Untracked"},
      {"git:staged", "GitStatus:Staged"},
      {"status:clea", "GitStatus:Unmodified"},
      {"g:clean", "GitStatus:Unmodified"},
      {"st:unmodified", "-"},
      {"st:M", "-"},
      {"git:st:m", "-"},
      {"git:modifiedx", "-"},
      {"gi:m", "-"},
      {"g:*", "Glob\"g:*\""},
      {"foo.rs", "-"},
      {"!*.rs", "Not(Extension\"rs\")"},
      {"!*.rs*", "Not(Glob\"*.rs*\")"},
      {"!*", "Not(Glob\"*\")"},
      {"!*.", "Not(Glob\"*.\")"},
      {"!/x/", "Not(PathSegment\"x\")"},
      {"!/ab", "Not(PathSegment\"ab\")"},
      {"!st:u", "Not(GitStatus:Untracked)"},
      {"!git:", "Not(GitStatus:Modified)"},
      {"!git:x", "Not(Text\"git:x\")"},
      {"!st:M", "Not(Text\"st:M\")"},
      {"!g:", "Not(GitStatus:Modified)"},
      {"!type:rs", "Not(FileType\"rs\")"},
      {"!a?", "Not(Glob\"a?\")"},
  });
}

// Of the positive forms only globs exist here, so "*.rs" is a glob instead of an extension and a
// bare "*" counts too. "!/x/" has 4 bytes and a letter, so it ends up as negated text.
TEST(TokenRules, DirSearch) {
  check_tokens<DirSearchConfig>({
      {"*.rs", "Glob\"*.rs\""},
      {"*", "Glob\"*\""},
      {"*.", "Glob\"*.\""},
      {"*.{rs,ts}", "Glob\"*.{rs,ts}\""},
      {"foo*", "Glob\"foo*\""},
      {"*foo*", "Glob\"*foo*\""},
      {"src/*.rs", "Glob\"src/*.rs\""},
      {"src/", "-"},
      {"/a/b/", "-"},
      {"/", "-"},
      {"type:rust", "-"},
      {"type:*.rs", "Glob\"type:*.rs\""},
      {"git:m", "-"},
      {"st:", "-"},
      {"status:clea", "-"},
      {"g:*", "Glob\"g:*\""},
      {"foo.rs", "-"},
      {"!*.rs", "Not(Glob\"*.rs\")"},
      {"!*", "Not(Glob\"*\")"},
      {"!*.", "Not(Glob\"*.\")"},
      {"!/x/", "Not(Text\"/x/\")"},
      {"!st:u", "Not(Text\"st:u\")"},
      {"!type:rs", "Not(Text\"type:rs\")"},
  });
}

// Behaves like the file table except for path segments, which are off: "src/" stays text and
// "!/x/" becomes negated text.
TEST(TokenRules, MixedSearch) {
  check_tokens<MixedSearchConfig>({
      {"*.rs", "Extension\"rs\""},
      {"*", "-"},
      {"*.", "-"},
      {"*.{rs,ts}", "Glob\"*.{rs,ts}\""},
      {"foo*", "Glob\"foo*\""},
      {"*foo*", "Glob\"*foo*\""},
      {"src/*.rs", "Glob\"src/*.rs\""},
      {"src/", "-"},
      {"/a/b/", "-"},
      {"type:rust", "FileType\"rust\""},
      {"type:*.rs", "Glob\"type:*.rs\""},
      {"git:m", "GitStatus:Modified"},
      {"st:", "GitStatus:Modified"},
      {"status:clea", "GitStatus:Unmodified"},
      {"g:*", "Glob\"g:*\""},
      {"foo.rs", "-"},
      {"!*.rs", "Not(Extension\"rs\")"},
      {"!*", "Not(Glob\"*\")"},
      {"!*.", "Not(Glob\"*.\")"},
      {"!/x/", "Not(Text\"/x/\")"},
      {"!st:u", "Not(GitStatus:Untracked)"},
  });
}

// The sv suffix keeps the bytes behind the NUL; without it "a\0*" would be tested as "a". In
// "*\0"sv the wildcard comes first and the answer is still false, so a scan may not return at the
// first '*'.
TEST(TokenRules, NulByteMeansNoWildcards) {
  EXPECT_TRUE(has_wildcards("a*"));
  EXPECT_TRUE(has_wildcards("{"));
  EXPECT_TRUE(has_wildcards("x?"));
  EXPECT_TRUE(has_wildcards("[a]"));
  EXPECT_FALSE(has_wildcards("plain.rs"));
  EXPECT_FALSE(has_wildcards("@(a|b)"));
  EXPECT_FALSE(has_wildcards("a\0*"sv));
  EXPECT_FALSE(has_wildcards("*\0"sv));

  const FileSearchConfig file;
  const GrepConfig grep;
  // Without the NUL this would be "foo*", a glob under the file configuration.
  EXPECT_EQ(describe(parser::parse_token("foo\0*"sv, file)), "-");
  EXPECT_EQ(describe(parser::parse_token("src/\0*"sv, grep)), "-");
  // Both sides pass through describe(), so the check does not depend on how it prints a NUL.
  EXPECT_EQ(describe(parser::parse_token("!x\0*"sv, file)), describe(Constraint{Constraint::Not{
                                                                  Constraint{Constraint::Text{"x\0*"sv}}}}));
  // A NUL after "*." leaves the rest without wildcards, so it is still an extension.
  EXPECT_EQ(describe(parser::parse_token("*.r\0?"sv, file)),
            describe(Constraint{Constraint::Extension{"r\0?"sv}}));
}

TEST(TokenRules, Helpers) {
  using constraints::parse_git_status;
  using constraints::trim_path_segment;
  EXPECT_EQ(describe(parse_git_status("")), "GitStatus:Modified");
  EXPECT_EQ(describe(parse_git_status("untracked")), "GitStatus:Untracked");
  EXPECT_EQ(describe(parse_git_status("s")), "GitStatus:Staged");
  EXPECT_EQ(describe(parse_git_status("c")), "GitStatus:Unmodified");
  EXPECT_EQ(describe(parse_git_status("*")), "-");
  EXPECT_EQ(describe(parse_git_status("Modified")), "-");

  EXPECT_EQ(describe(trim_path_segment("/")), "-");
  EXPECT_EQ(describe(trim_path_segment("///")), "-");
  // Only the outer slashes go; the doubled one inside stays.
  EXPECT_EQ(describe(trim_path_segment("//a//b//")), "PathSegment\"a//b\"");
  EXPECT_EQ(describe(trim_path_segment("/src")), "PathSegment\"src\"");
}

TEST(Constraint, NotIsADeepValue) {
  const Constraint original{Constraint::Not{Constraint{Constraint::Extension{"rs"}}}};
  Constraint copy = original;
  EXPECT_EQ(copy, original);
  const auto& a = std::get<Constraint::Not>(original.value).inner();
  const auto& b = std::get<Constraint::Not>(copy.value).inner();
  // Equal contents at different addresses show that copying a Not copies its inner constraint.
  // This must come before copy is reassigned, since b refers into copy.
  EXPECT_NE(&a, &b);
  copy = Constraint{Constraint::Not{Constraint{Constraint::Extension{"ts"}}}};
  EXPECT_NE(copy, original);
  // The numbers from here on pin the order of the variant's alternatives and of the enum, so
  // inserting an entry ahead of these fails the test.
  EXPECT_EQ(original.value.index(), 9u);
  EXPECT_EQ(Constraint{Constraint::Extension{"x"}}.value.index(), 0u);
  EXPECT_EQ(Constraint{Constraint::GitStatus{GitStatusFilter::Staged}}.value.index(), 8u);
  EXPECT_EQ(static_cast<int>(GitStatusFilter::Unmodified), 3);
}

}  // namespace
}  // namespace quarn_query_parser
