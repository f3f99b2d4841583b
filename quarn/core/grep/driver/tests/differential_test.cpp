// The (file, line) set of an unpaged, unlimited grep against `rg -n` on a generated fixture tree, for 20
// literal and 10 regex queries, case-sensitive (rg's default).
//
// How the file sets are aligned: rg gets the index's own file list as explicit arguments (relative to the
// base), so ignore rules, hidden files and walk order play no part; the fixture holds only ASCII text files
// (no binary file that rg and the index would treat differently), with LF and CRLF line ends.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "quarn/core/grep/driver/tests/grep_tree.h"

namespace quarn_search {
namespace {

using testing::GrepTree;
using Lines = std::set<std::pair<std::string, std::uint64_t>>;

std::map<std::string, std::string> fixture() {
  const char* words[] = {"foo(bar)", "a.b",   "x_y",    "Hello",  "hello",  "HELLO", "fn",     "struct",
                         "return",   "123",   "{",      "}",      "foobaz", "barbaz", "alpha", "beta_2",
                         "st_uct",   "fooo(", "[x]",    "$var",   "->",     "::",    "lock",   "unlock",
                         "spin_lock", "init", "exit",   "4567",   "a+b",    "c*d",   "q?",     "end;"};
  std::mt19937 rng(7);
  std::map<std::string, std::string> files;
  for (int f = 0; f < 120; ++f) {
    const bool crlf = f % 5 == 0;
    std::string text;
    const int lines = static_cast<int>(rng() % 40);
    for (int l = 0; l < lines; ++l) {
      const int n = static_cast<int>(rng() % 8);
      std::string line;
      if (rng() % 6 == 0) line += "    ";
      for (int w = 0; w < n; ++w) {
        if (w) line += rng() % 7 == 0 ? "" : " ";
        line += words[rng() % std::size(words)];
      }
      text += line + (crlf ? "\r\n" : "\n");
    }
    if (f % 11 == 0 && !text.empty()) text.pop_back();  // no final line end
    files[fmt::format("dir{}/sub{}/file{}.{}", f % 4, f % 3, f, f % 2 ? "c" : "txt")] = text;
  }
  return files;
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

Lines rg_lines(const GrepTree& t, const std::vector<std::string>& files, const std::string& pattern, bool literal) {
  const std::string pat_file = (t.tree().root() / "pattern").string();
  std::ofstream(pat_file, std::ios::binary) << pattern << "\n";
  std::string cmd = "cd '" + t.base() + "' && rg -n --no-heading --with-filename --no-config --no-ignore-vcs " +
                    std::string(literal ? "-F " : "") + "-f '" + pat_file + "' --";
  for (const std::string& f : files) cmd += " '" + f + "'";
  Lines out;
  const std::string text = run(cmd);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    const std::string row = text.substr(pos, nl - pos);
    const std::size_t a = row.find(':');
    const std::size_t b = row.find(':', a + 1);
    out.emplace(row.substr(0, a), std::stoull(row.substr(a + 1, b - a - 1)));
    pos = nl + 1;
  }
  return out;
}

TEST(GrepDifferential, LineSetsEqualRipgrepOverTheIndexedFiles) {
  GrepTree t(fixture());
  const std::vector<std::string> files = testing::indexed_files(t.shared());
  ASSERT_EQ(files.size(), 120u);
  const std::vector<std::string> literals = {"foo(bar)", "a.b",    "x_y",  "Hello", "hello",  "HELLO",  "struct",
                                             "return",   "123",    "{",    "baz b", "beta_2", "st_uct", "fooo(",
                                             "[x]",      "$var",   "->",   "a+b c", "q?",     "k unlock"};
  const std::vector<std::string> regexes = {"fo+\\(",     "^return",        "[0-9]{3}",   "[a-z]+o$", "\\bfn\\b",
                                            "a\\.b|x_y",  "(foo|bar)baz",   "[A-Z]{5}",   "\\{ ?\\}", "spin_(un)?lock"};
  GrepSearchOptions o = testing::unlimited();
  o.case_override = 1;
  for (const std::string& lit : literals) {
    const Lines ours = t.grep_text(lit, o).lines();
    const Lines want = rg_lines(t, files, lit, true);
    EXPECT_FALSE(want.empty()) << lit;
    EXPECT_EQ(ours, want) << lit;
  }
  o.mode = GrepMode::Regex;
  for (const std::string& re : regexes) {
    const Lines want = rg_lines(t, files, re, false);
    EXPECT_FALSE(want.empty()) << re;
    const testing::Page p = t.grep_text(re, o);
    EXPECT_FALSE(p.counts.regex_fallback_error) << re;
    EXPECT_EQ(p.lines(), want) << re;
  }
}

}  // namespace
}  // namespace quarn_search
