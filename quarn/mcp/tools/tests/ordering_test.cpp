// Definition-first ordering of grep results.
#include <gtest/gtest.h>

#include <string>

#include "quarn/core/language/language_id.h"
#include "quarn/mcp/tools/ordering.h"

namespace quarn_mcp::tools::output {
namespace {

using quarn_search::FileItem;
using quarn_search::GrepMatch;
using quarn_search::GrepResult;
using quarn_search::LanguageId;

// The language id is stored above the three low flag bits, so it has to fit in five bits or the
// cast to one byte cuts it off. The store replaces the whole byte, which clears flags set earlier.
void set_flags(FileItem& f, LanguageId lang, std::uint8_t low_bits = 0) {
  f.flags.store(static_cast<std::uint8_t>((static_cast<unsigned>(lang) << 3) | low_bits));
}

// The range is half-open in byte offsets, and `file` is a position in `GrepResult::files`.
// `flagged` stands for what the search claims about the line, which the ordering still has to
// confirm.
GrepMatch match(std::size_t file, std::string line, std::uint32_t start, std::uint32_t end, bool flagged = true) {
  GrepMatch m;
  m.index = file;
  m.line_content = std::move(line);
  m.match_ranges.push_back({start, end});
  m.is_definition = flagged;
  return m;
}

TEST(MatchIsDefinition, OnlyWholeWordsOfShortLinesInKnownLanguages) {
  FileItem rust;
  set_flags(rust, LanguageId::Rust);
  // The code text has 11 bytes, so 246 spaces give 257 and 245 give 256. The two cases built this
  // way pin the length limit from both sides.
  const std::string long_line = "fn foo() {}" + std::string(246, ' ');  // 257 bytes
  ASSERT_EQ(long_line.size(), 257u);
  struct Case {
    std::string line;
    std::uint32_t start, end;
    LanguageId lang;
    std::uint8_t low_bits;
    bool definition;
  };
  const Case cases[] = {
      {"fn foo() {}", 3, 6, LanguageId::Rust, 0, true},
      {"fn foo() {}" + std::string(245, ' '), 3, 6, LanguageId::Rust, 0, true},  // 256 bytes
      {long_line, 3, 6, LanguageId::Rust, 0, false},
      {"fn foobar() {}", 3, 6, LanguageId::Rust, 0, false},  // followed by a letter
      {"fn foo_1() {}", 3, 6, LanguageId::Rust, 0, false},   // followed by "_"
      {"fn foo9() {}", 3, 6, LanguageId::Rust, 0, false},    // followed by a digit
      {"fn xfoo() {}", 4, 7, LanguageId::Rust, 0, false},    // preceded by a letter
      {"fn foo() {}", 3, 6, LanguageId::None, 0, false},
      {"fn foo() {}", 3, 6, LanguageId::Rust, quarn_search::file_flags::kBinary, false},
      {"fn foo() {}", 3, 6, LanguageId::Rust, quarn_search::file_flags::kDeleted, false},
      {"fn foo() {}", 6, 6, LanguageId::Rust, 0, false},   // empty range
      {"let x = foo();", 8, 11, LanguageId::Rust, 0, false},  // a use, not a definition
      {"def foo():", 4, 7, LanguageId::Python, 0, true},
  };
  for (const Case& c : cases) {
    FileItem f;
    set_flags(f, c.lang, c.low_bits);
    // The match is built with its flag set, so a false result has to come from the line, the range
    // or the file's flags.
    EXPECT_EQ(match_is_definition(match(0, c.line, c.start, c.end), f), c.definition)
        << c.line.substr(0, 20) << " [" << c.start << "," << c.end << ") lang " << int(c.lang);
  }
  // Later ranges are tried when an earlier one is not a whole word.
  GrepMatch two = match(0, "fn foo() { foox() }", 11, 14);
  // In this line bytes 11 to 14 are the "foo" of "foox", and bytes 3 to 6 are the function's name.
  // The failing range comes first, so stopping at it would give the wrong answer.
  two.match_ranges.push_back({3, 6});
  EXPECT_TRUE(match_is_definition(two, rust));
  // The line is a definition but there is no range to test, so the answer is false.
  GrepMatch none;
  none.line_content = "fn foo() {}";
  EXPECT_FALSE(match_is_definition(none, rust));
}

class OrderDefinitions : public ::testing::Test {
 protected:
  // Files need a known language before a definition in them can be confirmed. The fixture is built
  // anew for each test, so a test may change the flags of its files.
  void SetUp() override {
    for (FileItem& f : items_) set_flags(f, LanguageId::Rust);
  }
  // The result points into `items_`, so position i in `files` is `items_[i]` until the ordering
  // runs.
  GrepResult result() {
    GrepResult r;
    for (FileItem& f : items_) r.files.push_back(&f);
    return r;
  }
  FileItem items_[3];  // A, B, C
};

TEST_F(OrderDefinitions, DefiningFileMovesToTheFront) {
  GrepResult r = result();
  r.matches.push_back(match(0, "let a = foo();", 8, 11, false));
  r.matches.push_back(match(1, "foo();", 0, 3, false));
  r.matches.push_back(match(0, "foo(1);", 0, 3, false));
  // This plain use in C precedes C's definition. It moves along with its file and stays ahead of
  // the definition, because files are promoted, not single matches.
  r.matches.push_back(match(2, "x = foo;", 4, 7, false));
  r.matches.push_back(match(2, "fn foo() {}", 3, 6, true));
  order_definition_files_first(r);

  // C, A, B; C's matches first, then A's and B's in their former order; indexes name the same files.
  EXPECT_EQ(r.files, (std::vector<const FileItem*>{&items_[2], &items_[0], &items_[1]}));
  std::vector<std::pair<std::string, std::size_t>> got;
  // Each index must follow its file: C goes from 2 to 0, A from 0 to 1, B from 1 to 2. A's two
  // matches stay on either side of B's, so matches are not grouped by file.
  for (const GrepMatch& m : r.matches) got.emplace_back(m.line_content, m.index);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::size_t>>{
                     {"x = foo;", 0}, {"fn foo() {}", 0}, {"let a = foo();", 1}, {"foo();", 2}, {"foo(1);", 1}}));
}

TEST_F(OrderDefinitions, NothingMovesWithoutAConfirmedDefinition) {
  GrepResult r = result();
  r.matches.push_back(match(0, "foo();", 0, 3, false));
  r.matches.push_back(match(1, "fn foobar() {}", 3, 6, true));  // flagged, but inside a longer word
  r.matches.push_back(match(2, "fn foo() {}", 3, 6, false));     // a definition the search did not flag
  // File A now also lacks a known language, so each of the three files fails for a reason of its
  // own.
  set_flags(items_[0], LanguageId::None);
  GrepResult before = result();
  order_definition_files_first(r);
  EXPECT_EQ(r.files, before.files);
  ASSERT_EQ(r.matches.size(), 3u);
  EXPECT_EQ(r.matches[0].line_content, "foo();");
  EXPECT_EQ(r.matches[1].index, 1u);
  EXPECT_EQ(r.matches[2].index, 2u);
}

TEST_F(OrderDefinitions, SeveralDefiningFilesKeepTheirOrder) {
  GrepResult r = result();
  r.matches.push_back(match(0, "foo();", 0, 3, false));
  r.matches.push_back(match(1, "fn foo() {}", 3, 6, true));
  // Bytes 7 to 10 are the name after "struct ". B and C both qualify and go ahead of A as 0 and 1,
  // which leaves A's match last with index 2.
  r.matches.push_back(match(2, "struct foo {}", 7, 10, true));
  order_definition_files_first(r);
  EXPECT_EQ(r.files, (std::vector<const FileItem*>{&items_[1], &items_[2], &items_[0]}));
  EXPECT_EQ(r.matches[0].line_content, "fn foo() {}");
  EXPECT_EQ(r.matches[0].index, 0u);
  EXPECT_EQ(r.matches[2].line_content, "foo();");
  EXPECT_EQ(r.matches[2].index, 2u);
}

}  // namespace
}  // namespace quarn_mcp::tools::output
