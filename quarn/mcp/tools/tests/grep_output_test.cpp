// The grep answer text, byte for byte, from hand-built matches and files: line cutting, the count and file
// lists, the plain content layout with definition bodies and its budget, and the context windows.
#include "quarn/mcp/tools/grep_output.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <deque>
#include <map>

namespace quarn_mcp::tools::output {
namespace {

using quarn_search::FileItem;
using quarn_search::GrepMatch;
using quarn_search::MatchRange;

const std::string kEll(kEllipsis);

std::string cut(std::string_view text, std::initializer_list<MatchRange> ranges, std::size_t limit) {
  const std::vector<MatchRange> r(ranges);
  return truncate_line(text, r, limit);
}

TEST(GrepOutput, TruncateLine) {
  std::string ascii;
  for (int i = 0; i < 300; ++i) ascii += static_cast<char>('a' + i % 26);
  EXPECT_EQ(cut("abc \t  ", {}, 120), "abc");
  EXPECT_EQ(cut(" \t \xE3\x80\x80", {}, 120), "");        // U+3000 is white space too
  EXPECT_EQ(cut("  lead", {}, 120), "  lead");               // leading white space stays
  EXPECT_EQ(cut(ascii, {}, 180), ascii.substr(0, 180) + kEll);
  EXPECT_EQ(cut(ascii, {{200, 205}}, 180), kEll + ascii.substr(142));  // rest 175, before 58
  EXPECT_EQ(cut(ascii, {{10, 15}}, 180), ascii.substr(0, 15 + 175 - 58) + kEll);
  // The limit inside a three-byte character keeps the whole character.
  const std::string wide = std::string(179, 'x') + "\xE2\x82\xAC" + std::string(50, 'y');
  EXPECT_EQ(cut(wide, {}, 180), std::string(179, 'x') + "\xE2\x82\xAC" + kEll);
  // A range wider than the limit: exactly the match, marked on both sides.
  EXPECT_EQ(cut(ascii, {{20, 250}}, 120), kEll + ascii.substr(20, 230) + kEll);
  // A window start inside a character moves back to its first byte.
  const std::string euro = std::string(100, 'a') + "\xE2\x82\xAC" + std::string(200, 'b');
  const std::string got = cut(euro, {{110, 111}}, 30);  // before = 29 / 3 = 9: start 101 lies inside the euro sign
  EXPECT_EQ(got.substr(0, kEll.size() + 3), kEll + "\xE2\x82\xAC");
}

// A set of files with display names and sizes, and matches built on them.
struct Page {
  std::deque<FileItem> items;
  std::vector<const FileItem*> files;
  std::map<const FileItem*, std::string> names;
  std::vector<GrepMatch> matches;

  std::size_t file(const std::string& name, std::uint64_t size = 100) {
    items.emplace_back();
    items.back().size = size;
    files.push_back(&items.back());
    names[&items.back()] = name;
    return files.size() - 1;
  }
  GrepMatch& match(std::size_t file, std::uint64_t line, std::string text, bool def = false) {
    GrepMatch m;
    m.index = file;
    m.line_number = line;
    m.line_content = std::move(text);
    m.is_definition = def;
    m.match_ranges.push_back(MatchRange{0, 1});
    matches.push_back(std::move(m));
    return matches.back();
  }
  GrepRenderRequest request(OutputMode mode, std::uint64_t limit = 100) const {
    GrepRenderRequest r;
    r.matches = matches;
    r.files = files;
    r.total_matches = matches.size();
    r.limit = limit;
    r.display_path = [this](const FileItem& f) { return names.at(&f); };
    r.output_mode = mode;
    return r;
  }
};

std::vector<std::string> body(std::size_t n, const std::string& word = "body") {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(fmt::format("{} {}", word, i));
  return out;
}

TEST(GrepOutput, CountAndCursorLines) {
  Page p;
  const std::size_t b = p.file("b.rs"), a = p.file("a.rs");
  p.match(a, 1, "x");
  p.match(b, 2, "x");
  p.match(a, 3, "x");
  CursorStore cursors;
  EXPECT_EQ(render_grep_results(p.request(OutputMode::Count), cursors), "a.rs: 2\nb.rs: 1");
  // Only the first `limit` matches are counted.
  EXPECT_EQ(render_grep_results(p.request(OutputMode::Count, 2), cursors), "a.rs: 1\nb.rs: 1");

  Page empty;
  EXPECT_EQ(render_grep_results(empty.request(OutputMode::Content), cursors), "");
  GrepRenderRequest r = empty.request(OutputMode::Content);
  r.next_position = cursor::offset_position(7);
  const std::string text = render_grep_results(r, cursors);
  ASSERT_EQ(text.size(), std::string("\ncursor: ").size() + 36) << text;
  EXPECT_EQ(text.substr(0, 9), "\ncursor: ");
  EXPECT_EQ(cursors.size(), 1u);
}

TEST(GrepOutput, FileList) {
  Page p;
  const std::size_t small = p.file("small.rs", 19999), edge = p.file("edge.rs", 20000), big = p.file("big.rs", 1000000);
  p.match(small, 3, "fn small()", true).context_after = {"  a", "", "  b"};
  p.match(small, 9, "second match of small");
  p.match(edge, 4, "edge line").context_after = body(10);
  p.match(big, 5, "big line").context_after = body(10);
  GrepRenderRequest r = p.request(OutputMode::FilesWithMatches);
  CursorStore cursors;
  EXPECT_EQ(render_grep_results(r, cursors),
            "small.rs [def]\n  3: fn small()\n"
            "edge.rs (20KB - use offset to read relevant section)\n  4: edge line\n"
            "big.rs (977KB - use offset to read relevant section)\n  5: big line");
  r.auto_context = true;
  EXPECT_EQ(render_grep_results(r, cursors),
            "small.rs [def]\n  3: fn small()\n  4|   a\n  6|   b\n"
            "edge.rs (20KB - use offset to read relevant section)\n  4: edge line\n"
            "  5| body 0\n  6| body 1\n  7| body 2\n  8| body 3\n  9| body 4\n"
            "big.rs (977KB - use offset to read relevant section)\n  5: big line\n"
            "  6| body 0\n  7| body 1\n  8| body 2\n  9| body 3\n  10| body 4");

  // Five files: the first non-definition gets 8 context lines, the others 5. Six files: match lines only
  // for the first file and definitions, no context for other matches.
  for (const std::size_t count : {5u, 6u}) {
    Page q;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t f = q.file(fmt::format("f{}.c", i));
      q.match(f, 10, fmt::format("line {}", i), i == 3).context_after = body(20);
    }
    GrepRenderRequest rq = q.request(OutputMode::FilesWithMatches);
    rq.auto_context = true;
    const std::string text = render_grep_results(rq, cursors);
    std::vector<std::string> want;
    for (std::size_t i = 0; i < count; ++i) {
      const bool def = i == 3;
      want.push_back(fmt::format("f{}.c{}", i, def ? " [def]" : ""));
      if (count <= 5 || i == 0 || def) {
        want.push_back(fmt::format("  10: line {}", i));
        const std::size_t k = def ? 16 : (count >= 6 ? 0 : (i == 0 ? 8 : 5));
        for (std::size_t j = 0; j < k; ++j) want.push_back(fmt::format("  {}| body {}", 11 + j, j));
      }
    }
    std::string joined;
    for (std::size_t i = 0; i < want.size(); ++i) joined += (i ? "\n" : "") + want[i];
    EXPECT_EQ(text, joined) << count;
  }
}

TEST(GrepOutput, ContentBodiesAndNotes) {
  Page p;
  const std::size_t a = p.file("a.rs"), b = p.file("b.rs");
  // A 16-line body with 4 blank lines writes 12; the match on line 5 lies inside it and is not repeated.
  std::vector<std::string> first = body(16);
  for (const std::size_t blank : {2u, 5u, 8u, 11u}) first[blank] = "   ";
  p.match(a, 1, "fn one() {", true).context_after = first;
  p.match(a, 5, "body 3 call");
  p.match(a, 40, "fn again() {", true).context_after = body(10);  // a second body in a.rs: none, not omitted
  p.match(b, 7, "fn two() {", true).context_after = body(10);
  p.match(b, 30, "use crate::one;");
  p.match(b, 31, "plain use of one");
  GrepRenderRequest r = p.request(OutputMode::Content);
  r.auto_context = true;
  CursorStore cursors;
  std::vector<std::string> want = {"a.rs", " 1: fn one() {"};
  for (std::size_t j = 0; j < 16; ++j)
    if (first[j] != "   ") want.push_back(fmt::format("  {}| {}", 2 + j, first[j]));
  want.push_back(" 40: fn again() {");
  want.push_back("b.rs");
  want.push_back(" 7: fn two() {");
  for (std::size_t j = 0; j < 5; ++j) want.push_back(fmt::format("  {}| body {}", 8 + j, j));
  want.push_back(" 31: plain use of one");  // ordinary lines before import lines
  want.push_back(" 30: use crate::one;");
  std::string joined;
  for (std::size_t i = 0; i < want.size(); ++i) joined += (i ? "\n" : "") + want[i];
  EXPECT_EQ(render_grep_results(r, cursors), joined);

  // Without auto context: result order, no bodies.
  r.auto_context = false;
  EXPECT_EQ(render_grep_results(r, cursors),
            "a.rs\n 1: fn one() {\n 5: body 3 call\n 40: fn again() {\nb.rs\n 7: fn two() {\n 30: use crate::one;\n"
            " 31: plain use of one");
}

TEST(GrepOutput, ContentBudgetAndShownNote) {
  // Ten files, each a definition with a long body: once 2500 bytes are rendered the later bodies are
  // omitted.
  Page p;
  for (int i = 0; i < 10; ++i) {
    const std::size_t f = p.file(fmt::format("f{}.rs", i));
    p.match(f, 1, fmt::format("fn f{}() {{", i), true).context_after = body(16, std::string(100, 'x'));
  }
  GrepRenderRequest r = p.request(OutputMode::Content);
  r.auto_context = true;
  CursorStore cursors;
  const std::string text = render_grep_results(r, cursors);
  const std::string first_line = text.substr(0, text.find('\n'));
  // The first body (16 lines, 1761 bytes with its header) and two of 5 lines (559 each) pass 2500 bytes;
  // the seven later bodies are omitted, every match line is still shown.
  EXPECT_EQ(first_line, "Definition bodies omitted for 7 matches to fit the output.");
  for (int i = 0; i < 10; ++i) EXPECT_NE(text.find(fmt::format(" 1: fn f{}() {{", i)), std::string::npos);

  r.total_matches = 12;
  const std::string noted = render_grep_results(r, cursors);
  EXPECT_EQ(noted.substr(0, noted.find('\n', noted.find('\n') + 1)),
            "10/12 matches shown\nDefinition bodies omitted for 7 matches to fit the output.");

  Page many;
  const std::size_t f = many.file("m.txt");
  for (int i = 0; i < 120; ++i) many.match(f, i + 1, "m");
  const std::string shown = render_grep_results(many.request(OutputMode::Content, 100), cursors);
  EXPECT_EQ(shown.substr(0, shown.find('\n')), "100/120 matches shown");
  GrepRenderRequest exact = many.request(OutputMode::Content, 100);
  exact.matches = std::span<const GrepMatch>(many.matches).first(100);
  exact.total_matches = 100;
  const std::string none = render_grep_results(exact, cursors);
  EXPECT_EQ(none.substr(0, none.find('\n')), "m.txt");
}

TEST(GrepOutput, ContextWindows) {
  CursorStore cursors;
  {  // Two matches two lines apart share their context line; ten lines apart they are split by "--".
    Page p;
    const std::size_t f = p.file("a.c");
    GrepMatch& m1 = p.match(f, 10, "one");
    m1.context_before = {"nine"};
    m1.context_after = {"eleven"};
    GrepMatch& m2 = p.match(f, 12, "two");
    m2.context_before = {"eleven"};
    m2.context_after = {"thirteen"};
    GrepMatch& m3 = p.match(f, 22, "three");
    m3.context_before = {"twenty-one"};
    GrepRenderRequest r = p.request(OutputMode::Content);
    r.has_context = true;
    EXPECT_EQ(render_grep_results(r, cursors),
              "a.c\n 9- nine\n 10: one\n 11- eleven\n 12: two\n 13- thirteen\n--\n 21- twenty-one\n 22: three");
  }
  {  // Budget 8000: twenty matches whose context adds 500 each; sixteen fit exactly.
    Page p;
    const std::size_t f = p.file("b.c");
    for (int i = 0; i < 20; ++i) {
      GrepMatch& m = p.match(f, 100 * (i + 1), "hit");
      for (int k = 0; k < 5; ++k) m.context_after.push_back(std::string(92, 'c'));  // (92 + 8) x 5 = 500
    }
    GrepRenderRequest r = p.request(OutputMode::Content);
    r.has_context = true;
    const std::string text = render_grep_results(r, cursors);
    EXPECT_EQ(text.substr(0, text.find('\n')), "Context shown for 16/20 matches to fit the output.");
    for (int i = 0; i < 20; ++i) EXPECT_NE(text.find(fmt::format(" {}: hit", 100 * (i + 1))), std::string::npos);
    EXPECT_NE(text.find(" 1601- "), std::string::npos);
    EXPECT_EQ(text.find(" 1701- "), std::string::npos);
  }
  {  // Automatic context: eight 700-byte lines fit (191 each); with sixteen 180-byte context lines each they
     // do not, and the plain layout is used.
    Page p;
    const std::size_t f = p.file("c.c");
    for (int i = 0; i < 8; ++i) p.match(f, 100 * (i + 1), std::string(700, 'z'));
    GrepRenderRequest r = p.request(OutputMode::Content);
    r.auto_context = true;
    const std::string fits = render_grep_results(r, cursors);
    EXPECT_NE(fits.find(" 100: z"), std::string::npos);
    EXPECT_EQ(fits.find(" 100- "), std::string::npos);
    ASSERT_TRUE(render_with_context_budget(r.files, r.display_path, std::nullopt, p.matches, cursors, 5000, true));
    for (GrepMatch& m : p.matches) m.context_after.assign(16, std::string(180, 'q'));
    EXPECT_FALSE(render_with_context_budget(r.files, r.display_path, std::nullopt, p.matches, cursors, 5000, true));
    const std::string plain = render_grep_results(r, cursors);
    EXPECT_EQ(plain.substr(0, 11), "c.c\n 100: z");
    EXPECT_EQ(plain.find("- q"), std::string::npos);
  }
}

}  // namespace
}  // namespace quarn_mcp::tools::output
