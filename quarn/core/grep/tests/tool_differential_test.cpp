// Line numbers and texts against `grep -n`, line offsets and first match columns against `rg --json`, over
// fixtures with LF and CRLF endings, no final newline, empty and very long lines.
//
// Known differences, by design of our records: a reported line loses its trailing CR/LF bytes (the tools
// print a CR), texts are cut to 512 bytes, plain-text ranges overlap (the tools' submatches do not, so
// only the first match, our `col`, is compared), and a case-insensitive search folds ASCII letters only
// (so the tools run with LC_ALL=C).
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/testing/temp_tree.h"
#include "quarn/core/grep/sinks.h"

namespace quarn_search {
namespace {

using common::testing::TempTree;

// One reported line in the form in which the two sides are compared. The offset counts bytes from
// the start of the file, the column counts bytes from the start of the line.
struct Line {
  std::uint64_t number = 0;
  std::string text;
  std::uint64_t offset = 0;
  std::size_t col = 0;
};

// Returns all that the command writes to standard output, NUL bytes included. The exit status is
// dropped: grep exits with 1 when no line matches, which is a normal, empty result here. A pipe
// that cannot be opened also gives an empty string.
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

// Takes off the whole run of trailing CR and LF bytes, as the sinks do for a matched line, so
// grep's "NEEDLE gamma\r" compares equal to our "NEEDLE gamma".
std::string strip_cr_lf(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
  return s;
}

// "N:text" lines of grep -n.
std::map<std::uint64_t, std::string> grep_lines(const std::string& flags, const std::string& pat_file,
                                                const std::string& file) {
  std::map<std::uint64_t, std::string> out;
  // The pattern is read from a file with -f, so its spaces, backslashes and "$" need no shell
  // quoting.
  const std::string text = run("LC_ALL=C grep -n " + flags + " -f " + pat_file + " " + file);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    const std::string row = text.substr(pos, nl - pos);
    // With a single file grep prints no file name, so the first colon ends the line number. Later
    // colons belong to the text: "2:a:b" gives 2 and "a:b".
    const std::size_t colon = row.find(':');
    out[std::stoull(row.substr(0, colon))] = strip_cr_lf(row.substr(colon + 1));
    pos = nl + 1;
  }
  return out;
}

// line number -> (line start offset, first submatch start) of rg --json.
std::map<std::uint64_t, std::pair<std::uint64_t, std::size_t>> rg_lines(const std::string& flags,
                                                                       const std::string& pat_file,
                                                                       const std::string& file) {
  std::map<std::uint64_t, std::pair<std::uint64_t, std::size_t>> out;
  const std::string text = run("rg --json --no-config -n " + flags + " -f " + pat_file + " " + file);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    // rg writes one JSON object per line. Its begin, end and summary objects carry no matched line
    // and are passed over.
    const auto j = nlohmann::json::parse(text.substr(pos, nl - pos));
    pos = nl + 1;
    if (j["type"] != "match") continue;
    const auto& d = j["data"];
    out[d["line_number"].get<std::uint64_t>()] = {d["absolute_offset"].get<std::uint64_t>(),
                                                  d["submatches"][0]["start"].get<std::size_t>()};
  }
  return out;
}

// Selects our matcher and sink as well as the flags of both tools, so that all three run the same
// kind of search.
enum class Kind { Exact, Folded, Regex };

// Searches the content in memory and keeps just the fields the tools report too. The expression is
// compiled case-sensitive and matched line by line, as grep and rg do by default.
std::vector<Line> ours(Kind kind, const std::string& pattern, const std::string& content) {
  const FileItem file;
  std::vector<GrepMatch> got;
  if (kind == Kind::Regex) {
    auto re = GrepRegex::compile(pattern, false);
    EXPECT_TRUE(re.has_value()) << pattern;
    RegexSink sink(file, {}, *re);
    EXPECT_TRUE(quarn_grep::search_bytes(quarn_grep::LineSearcher(), RegexLineMatcher(*re, false), content, sink));
    got = sink.take_matches();
  } else {
    const LiteralMatcher m = kind == Kind::Folded ? LiteralMatcher::folded(pattern) : LiteralMatcher::exact(pattern);
    PlainTextSink sink(file, {}, m);
    EXPECT_TRUE(quarn_grep::search_bytes(quarn_grep::LineSearcher(), m, content, sink));
    got = sink.take_matches();
  }
  std::vector<Line> out;
  for (const GrepMatch& g : got) out.push_back({g.line_number, g.line_content, g.byte_offset, g.col});
  return out;
}

// Gives the same bytes to both tools, through a temporary file, and to our search. Equal counts,
// together with each of our line numbers being found in both maps, show that the same lines were
// found, as long as we report a line once.
void compare(Kind kind, const std::string& pattern, const std::string& content, const std::string& label) {
  TempTree tree;
  const std::string file = tree.file("f.txt", content).string();
  const std::string pats = tree.file("pattern", pattern + "\n").string();
  const std::string grep_flags = kind == Kind::Regex ? "-E" : kind == Kind::Folded ? "-F -i" : "-F";
  // rg gets -s for an exact search to force case sensitivity; grep is case-sensitive unless -i is
  // given.
  const std::string rg_flags = kind == Kind::Regex ? "" : kind == Kind::Folded ? "-F -i" : "-F -s";
  const auto by_grep = grep_lines(grep_flags, pats, file);
  const auto by_rg = rg_lines(rg_flags, pats, file);
  const auto mine = ours(kind, pattern, content);
  ASSERT_EQ(mine.size(), by_grep.size()) << label << " pattern " << pattern;
  ASSERT_EQ(mine.size(), by_rg.size()) << label << " pattern " << pattern;
  for (const Line& l : mine) {
    ASSERT_TRUE(by_grep.count(l.number)) << label << " line " << l.number;
    const std::string& expected = by_grep.at(l.number);
    if (expected.size() <= kMaxLineBytes) {
      EXPECT_EQ(l.text, expected) << label << " line " << l.number;
    } else {
      EXPECT_EQ(l.text, expected.substr(0, kMaxLineBytes)) << label << " line " << l.number;  // ASCII fixture
    }
    ASSERT_TRUE(by_rg.count(l.number)) << label << " line " << l.number;
    EXPECT_EQ(l.offset, by_rg.at(l.number).first) << label << " line " << l.number;
    // Our column comes from the text after the cut. A first match at byte 700 leaves no range and
    // a column of 0 while rg reports 700, so columns past the cut are not compared.
    if (by_rg.at(l.number).second < kMaxLineBytes) {
      EXPECT_EQ(l.col, by_rg.at(l.number).second) << label;
    }
  }
}

TEST(ToolDifferential, FixedFixtures) {
  // The needle starts at byte 700, beyond the 512-byte cut, so the line must be reported although
  // its text no longer shows the match. The line after it starts at 13 + 806 + 1 = 820, which
  // checks that offsets count the full line and not the cut text.
  const std::string long_line = std::string(700, 'x') + "needle" + std::string(100, 'y');
  const std::vector<std::pair<std::string, std::string>> fixtures = {
      {"lf", "alpha needle\nbeta\n\nNeedle gamma\nneedleneedle\n"},
      {"crlf", "alpha needle\r\nbeta\r\n\r\nNEEDLE gamma\r\nend\r\n"},
      {"no final newline", "first\nsecond needle"},
      {"empty lines", "\n\n\nneedle\n\n"},
      {"long line", "short needle\n" + long_line + "\nneedle at the start of a line after it\n"},
  };
  for (const auto& [label, content] : fixtures) {
    compare(Kind::Exact, "needle", content, label);
    compare(Kind::Folded, "needle", content, label);
    compare(Kind::Regex, "ne+dle", content, label);
    compare(Kind::Regex, "^[a-z]+ ", content, label);
    // In the CRLF fixture a CR stands between the "a" and the line feed, so the tools find no line
    // here and ours must find none either.
    compare(Kind::Regex, "a$", content, label);
  }
}

// The fixed seed gives the same texts on every run. Twenty rounds over four patterns per list put
// each pattern on five different texts.
TEST(ToolDifferential, RandomTexts) {
  std::mt19937 rng(5);
  const std::string alphabet = "abAB \r\n\t";
  const std::vector<std::string> literals = {"ab", "a", "Ba", "b a"};
  const std::vector<std::string> regexes = {"a+b", "^b", "[AB]a", "b\\s*a"};
  for (int iter = 0; iter < 20; ++iter) {
    // Sizes run from 200 to 599 bytes. One of the eight letters is a line feed, so most lines are
    // short, and stray CRs, empty lines and a missing final newline can all occur.
    std::string content(200 + rng() % 400, ' ');
    for (auto& c : content) c = alphabet[rng() % alphabet.size()];
    const std::string label = "random " + std::to_string(iter);
    compare(Kind::Exact, literals[iter % literals.size()], content, label);
    compare(Kind::Folded, literals[iter % literals.size()], content, label);
    compare(Kind::Regex, regexes[iter % regexes.size()], content, label);
  }
}

}  // namespace
}  // namespace quarn_search
