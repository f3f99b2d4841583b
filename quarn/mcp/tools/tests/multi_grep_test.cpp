// The multi_grep body over a scanned tree with its content index: argument rules, pages joined, the
// definitions fallback texts and cursor signatures.
#include "quarn/mcp/tools/multi_grep.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <set>

#include "quarn/core/grep/driver/tests/grep_tree.h"
#include "quarn/mcp/tools/grep_paging.h"

namespace quarn_mcp::tools::multi_grep {
namespace {

using quarn_search::testing::GrepTree;

TEST(MultiGrepBody, ArgumentRules) {
  using grep_paging::page_size;
  const double nan = std::nan("");
  // The second argument is the default, used when the value is absent, zero, negative, NaN or
  // infinite. Other values are rounded and then held to 1..200, so 1.5 gives 2 and 200.4 gives
  // 200. A tiny positive value such as 5e-324 still gives 1, not the default, although it rounds
  // to zero.
  const std::pair<std::optional<double>, std::uint64_t> sizes[] = {
      {std::nullopt, 20}, {0.4, 1}, {0.5, 1}, {1.5, 2}, {200.4, 200}, {500, 200}, {1e300, 200},
      {0, 20},           {-3, 20}, {nan, 20}, {INFINITY, 20}, {5e-324, 1}};
  for (const auto& [in, want] : sizes) EXPECT_EQ(page_size(in, 20), want) << (in ? *in : -1);
  EXPECT_EQ(page_size(std::nullopt, 30), 30u);

  EXPECT_EQ(grep_paging::output_mode(std::string("count")), output::OutputMode::Count);
  // Mode names are matched by exact case; an unknown name falls back to Content instead of
  // failing.
  EXPECT_EQ(grep_paging::output_mode(std::string("Count")), output::OutputMode::Content);
  EXPECT_EQ(grep_paging::output_mode(std::string("files_with_matches")), output::OutputMode::FilesWithMatches);
  EXPECT_EQ(grep_paging::output_mode(std::string("usage")), output::OutputMode::Usage);

  struct Case {
    std::optional<double> context;
    output::OutputMode mode;
    std::uint64_t before, after;
    bool automatic;
  };
  // Halves round up, so 2.5 gives 3, and sizes stop at 100. -0.0 counts as a real zero and gives a
  // fixed empty window, while -1 and NaN count as absent and take the default of the mode: 1 and 1
  // for Usage, otherwise the automatic 8 and 16.
  const Case cases[] = {
      {3, output::OutputMode::Content, 3, 3, false},     {2.5, output::OutputMode::Content, 3, 3, false},
      {150, output::OutputMode::Content, 100, 100, false}, {-0.0, output::OutputMode::Content, 0, 0, false},
      {-1, output::OutputMode::Content, 8, 16, true},    {std::nullopt, output::OutputMode::Count, 8, 16, true},
      {std::nullopt, output::OutputMode::Usage, 1, 1, false}, {nan, output::OutputMode::Usage, 1, 1, false},
  };
  for (const Case& c : cases) {
    const auto w = grep_paging::context_window(c.context, c.mode);
    EXPECT_EQ(w.before, c.before);
    EXPECT_EQ(w.after, c.after);
    EXPECT_EQ(w.automatic, c.automatic);
  }
  // The three numbers differ, so fields swapped between encode and decode would break the
  // equality.
  grep_paging::GrepPosition p{1, 2, 3, grep_paging::GrepPhase::OtherMatches, true, true};
  EXPECT_EQ(grep_paging::decode(grep_paging::encode(p)), p);
}

// Precondition: the answer holds a value, since it is dereferenced unchecked. The paging loop
// asserts success before it calls this.
std::string text_of(const ToolAnswer& a) { return (*a)["content"][0]["text"].get<std::string>(); }

// (path, line) of every match line of a content answer without context.
std::vector<std::pair<std::string, std::string>> rows(const std::string& text, std::optional<std::string>* cursor) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string path;
  std::size_t pos = 0;
  // Callers reuse one optional across pages; without the reset the last page would appear to keep
  // the previous cursor and the paging loop would not stop there.
  cursor->reset();
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(pos, nl - pos);
    if (line.rfind("cursor: ", 0) == 0) {
      *cursor = line.substr(8);
    } else if (!line.empty() && line[0] == ' ') {
      // Match lines start with a space and carry no path, so each takes the last path line seen
      // before it.
      out.emplace_back(path, line);
    } else if (!line.empty()) {
      path = line;
    }
    pos = nl + 1;
  }
  return out;
}

TEST(MultiGrepBody, PagesJoinedEqualOneAnswerAndCursorsKeepTheirSearch) {
  std::map<std::string, std::string> files;
  for (int f = 0; f < 12; ++f) {
    std::string text;
    // Files get 1, 4, 7 or 10 lines, three files of each size. Each line holds one of the two
    // patterns, which makes 66 matches: few enough for one page of 200.
    for (int l = 0; l < (f % 4) * 3 + 1; ++l) text += fmt::format("{} line {}\n", l % 2 ? "alpha" : "beta", l);
    files[fmt::format("d/f{:02}.txt", f)] = text;
  }
  GrepTree t(files);
  const IndexHandle h{"index-1", "", t.base(), t.shared().inner(), nullptr};
  MultiGrepParams p;
  p.patterns = {"alpha", "beta"};
  p.context = 0;
  p.max_results = 200;
  CursorStore store;
  std::optional<std::string> cursor;
  const auto whole = rows(text_of(run_multi_grep(h, store, p)), &cursor);
  EXPECT_FALSE(cursor);
  ASSERT_GT(whole.size(), 30u);
  // At size 1, files with several matches must span pages, so cursors have to resume inside a
  // file.
  for (const double size : {1.0, 2.0, 3.0, 7.0}) {
    MultiGrepParams q = p;
    q.max_results = size;
    std::vector<std::pair<std::string, std::string>> joined;
    // The bound ends the test if cursors never run out; size 1 needs at least 66 pages.
    for (int page = 0; page < 1000; ++page) {
      const ToolAnswer a = run_multi_grep(h, store, q);
      ASSERT_TRUE(a) << a.error().message;
      const auto r = rows(text_of(a), &cursor);
      EXPECT_LE(r.size(), static_cast<std::size_t>(size));
      joined.insert(joined.end(), r.begin(), r.end());
      if (!cursor) break;
      q.cursor = cursor;
    }
    EXPECT_EQ(joined, whole) << size;
  }
  // A cursor survives a new page size, not new patterns.
  MultiGrepParams q = p;
  q.max_results = 2;
  // Called only for the cursor it stores; the rows are dropped.
  rows(text_of(run_multi_grep(h, store, q)), &cursor);
  ASSERT_TRUE(cursor);
  q.cursor = cursor;
  q.max_results = 5;
  EXPECT_TRUE(run_multi_grep(h, store, q));
  // The cursor in q still belongs to the two-pattern search, so this call must be refused.
  q.patterns = {"alpha"};
  const ToolAnswer refused = run_multi_grep(h, store, q);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, kInvalidParams);
}

TEST(MultiGrepBody, DefinitionsFallbackTexts) {
  GrepTree t({{"src/lib.rs", "fn other() {}\nlet x = needle();\n"}, {"notes.md", "needle here\n"}});
  const IndexHandle h{"index-1", "", t.base(), t.shared().inner(), nullptr};
  CursorStore store;
  MultiGrepParams p;
  p.patterns = {"needle"};
  p.definitions_only = true;
  p.context = 0;
  const std::string text = text_of(run_multi_grep(h, store, p));
  EXPECT_EQ(text.substr(0, text.find('\n')), "No matching definitions found. Showing other matches:");
  EXPECT_NE(text.find(" 2: let x = needle();"), std::string::npos);
  // Neither definitions nor other matches exist here, and the text differs from the plain "0
  // matches." of the same search without definitions_only.
  p.patterns = {"zzz_absent"};
  EXPECT_EQ(text_of(run_multi_grep(h, store, p)), "No matching definitions or other matches found.");
  p.definitions_only = false;
  EXPECT_EQ(text_of(run_multi_grep(h, store, p)), "0 matches.");
  // One match per file in the file list.
  p.patterns = {"needle", "other"};
  p.output_mode = "files_with_matches";
  EXPECT_EQ(text_of(run_multi_grep(h, store, p)), "src/lib.rs [def]\n  1: fn other() {}\nnotes.md\n  1: needle here");
}

}  // namespace
}  // namespace quarn_mcp::tools::multi_grep
