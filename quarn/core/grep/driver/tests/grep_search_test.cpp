// Content search through the picker over real scanned trees with their content index: modes, case, the
// backslash-n rules, fallbacks and reruns, definition modes, paging and stops.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <tuple>

#include "quarn/core/grep/driver/grep_driver.h"
#include "quarn/core/grep/driver/tests/grep_tree.h"

namespace quarn_search {
namespace {

using testing::GrepTree;
using testing::Page;
using testing::unlimited;

TEST(GrepSearch, CaseRulesOfGrepAndMultiGrep) {
  GrepTree t({{"a.txt", "Hello World\nhello world\nHELLO\n"}, {"b.txt", "nothing\n"}});
  struct Case {
    const char* query;
    std::uint8_t case_override;
    bool smart;
    std::size_t lines;
  };
  const Case cases[] = {
      {"hello", 255, true, 3}, {"Hello", 255, true, 1},  {"hello", 255, false, 1}, {"hello", 1, true, 1},
      {"Hello", 0, false, 1},  {"Hello", 2, false, 3},   {"Hello", 3, true, 3},    {"Hello", 254, true, 3},
      {"HELLO", 1, true, 1},   {"hello", 0, false, 3},
  };
  for (const Case& c : cases) {
    GrepSearchOptions o = unlimited();
    o.case_override = c.case_override;
    o.smart_case = c.smart;
    EXPECT_EQ(t.grep(c.query, o).matches.size(), c.lines) << c.query << " " << int(c.case_override);
    o.mode = GrepMode::Regex;
    EXPECT_EQ(t.grep(c.query, o).matches.size(), c.lines) << "regex " << c.query << " " << int(c.case_override);
  }
  // multi_grep reads 0 and 3..254 as smart case: one capital makes the whole search case-sensitive.
  for (std::uint8_t ov : {std::uint8_t{0}, std::uint8_t{3}, std::uint8_t{200}}) {
    GrepSearchOptions o = unlimited();
    o.case_override = ov;
    EXPECT_EQ(t.multi({"Hello", "nothing"}, "", o).matches.size(), 2u) << int(ov);
    EXPECT_EQ(t.multi({"hello", "nothing"}, "", o).matches.size(), 4u) << int(ov);
  }
  GrepSearchOptions o = unlimited();
  o.case_override = 2;
  EXPECT_EQ(t.multi({"Hello", "nothing"}, "", o).matches.size(), 4u);
}

TEST(GrepSearch, BackslashNSearchesAcrossLinesOnlyForAnOddRun) {
  GrepTree t({{"m.txt", "first\nsecond\nthird\n"},
              {"n.txt", "first\nother\n"},
              {"src.c", "puts(\"x\");\n"}});
  const Page p = t.grep("first\\nsecond", unlimited());
  ASSERT_EQ(p.files, std::vector<std::string>{"m.txt"});
  ASSERT_EQ(p.matches.size(), 1u);
  const GrepMatch& m = p.matches[0];
  EXPECT_EQ(m.line_number, 1u);
  EXPECT_EQ(m.line_content, "first");
  EXPECT_EQ(m.match_ranges, (MatchRanges{{0, 5}}));
  EXPECT_EQ(m.context_after, std::vector<std::string>{"second"});  // one line of context for one line feed

  // Regex mode: the expression holds the line feed and reports the run of two lines.
  const Page r = t.grep("first\\nsec", unlimited(GrepMode::Regex));
  ASSERT_EQ(r.files, std::vector<std::string>{"m.txt"});
  EXPECT_EQ(r.matches[0].line_content, "first");

  // An even run of backslashes before n is no line feed: plain text searches the backslashes as written,
  // regex mode reads an escaped backslash followed by n.
  GrepTree e({{"one.c", "printf(\"a\\nb\");\n"}, {"two.txt", "a\\\\nb\n"}});
  const Page lit = e.grep("a\\\\nb", unlimited());
  EXPECT_EQ(lit.files, std::vector<std::string>{"two.txt"});
  const Page re = e.grep("a\\\\nb", unlimited(GrepMode::Regex));
  EXPECT_EQ(re.files, std::vector<std::string>{"one.c"});
  EXPECT_FALSE(re.counts.regex_fallback_error);
}

TEST(GrepSearch, RegexThatDoesNotCompileSearchesThePlainText) {
  GrepTree t({{"f.c", "f(x)\nno parens\n"}, {"g.c", "g[1]\n"}});
  const Page p = t.grep("(", unlimited(GrepMode::Regex));
  ASSERT_TRUE(p.counts.regex_fallback_error);
  EXPECT_FALSE(p.counts.regex_fallback_error->empty());
  ASSERT_EQ(p.matches.size(), 1u);
  EXPECT_EQ(p.matches[0].line_content, "f(x)");
  EXPECT_FALSE(p.matches[0].fuzzy_score);
  // A pattern that compiles reports no error; neither does plain text mode with the same text.
  EXPECT_FALSE(t.grep("g\\[1\\]", unlimited(GrepMode::Regex)).counts.regex_fallback_error);
  EXPECT_FALSE(t.grep("(", unlimited()).counts.regex_fallback_error);
}

TEST(GrepSearch, DefinitionModes) {
  GrepTree t({{"src/lib.rs", "pub fn parse_config() {\n    let c = parse_config();\n}\n"},
              {"notes.md", "parse_config here\n"}});
  struct Case {
    std::uint8_t mode;
    std::vector<std::pair<std::string, std::uint64_t>> lines;
    std::vector<bool> defs;
  };
  const Case cases[] = {
      {1, {{"notes.md", 1}, {"src/lib.rs", 1}, {"src/lib.rs", 2}}, {false, true, false}},
      {7, {{"notes.md", 1}, {"src/lib.rs", 1}, {"src/lib.rs", 2}}, {false, true, false}},  // others act as 1
      {2, {{"src/lib.rs", 1}}, {true}},
      {3, {{"notes.md", 1}, {"src/lib.rs", 2}}, {false, false}},
  };
  for (const Case& c : cases) {
    for (GrepMode mode : {GrepMode::PlainText, GrepMode::Regex}) {
      GrepSearchOptions o = unlimited(mode);
      o.definition_mode = c.mode;
      const Page p = t.grep("parse_config", o);
      std::vector<std::pair<std::pair<std::string, std::uint64_t>, bool>> got, want;
      for (std::size_t i = 0; i < p.matches.size(); ++i)
        got.push_back({{p.match_paths[i], p.matches[i].line_number}, p.matches[i].is_definition});
      for (std::size_t i = 0; i < c.lines.size(); ++i) want.push_back({c.lines[i], c.defs[i]});
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want) << int(c.mode) << " " << int(mode);
    }
  }
  // Mode 2 leaves files without a language out of the candidates.
  GrepSearchOptions o = unlimited();
  o.definition_mode = 2;
  EXPECT_EQ(t.grep("parse_config", o).counts.filtered_file_count, 1u);
}

TEST(GrepSearch, RerunWithTheRawTextAndTheDefinitionProbe) {
  GrepTree t({{"src/a.rs", "fn other() {}\n"}, {"docs/b.txt", "see src/ hello for this\n"},
              {"src/c.rs", "fn needle() {}\n"}});
  // "src/" is a path constraint: no file under src/ holds "hello", so the whole raw text is searched.
  const Page p = t.grep("src/ hello", unlimited());
  EXPECT_TRUE(p.counts.raw_query_rerun);
  EXPECT_EQ(p.files, std::vector<std::string>{"docs/b.txt"});
  // A first pass with matches is kept.
  const Page q = t.grep("src/ needle", unlimited());
  EXPECT_FALSE(q.counts.raw_query_rerun);
  EXPECT_EQ(q.files, std::vector<std::string>{"src/c.rs"});
  // Definitions only: no rerun at all.
  GrepSearchOptions defs = unlimited();
  defs.definition_mode = 2;
  const Page d = t.grep("src/ hello", defs);
  EXPECT_FALSE(d.counts.raw_query_rerun);
  EXPECT_TRUE(d.matches.empty());
  // Mode 3 with a text that is only ever defined: the probe sees it, so the empty page stands.
  GrepSearchOptions hide = unlimited();
  hide.definition_mode = 3;
  const Page h = t.grep("src/ needle", hide);
  EXPECT_TRUE(h.matches.empty());
  EXPECT_FALSE(h.counts.raw_query_rerun);
  // A backslash keeps a constraint token as the text: "\*.rs" greps for "*.rs" everywhere.
  GrepTree u({{"x.txt", "glob *.rs here\n"}, {"y.rs", "fn y() {}\n"}});
  EXPECT_EQ(u.grep("\\*.rs", unlimited()).files, std::vector<std::string>{"x.txt"});
  // Without it the token is an extension constraint: its text is searched among .rs files, finds nothing,
  // and the rerun with the raw text finds it anywhere.
  const Page ext = u.grep("*.rs", unlimited());
  EXPECT_EQ(ext.files, std::vector<std::string>{"x.txt"});
  EXPECT_TRUE(ext.counts.raw_query_rerun);
}

TEST(GrepSearch, EmptyPatternsAndScopes) {
  GrepTree t({{"sub/a.txt", "token\n"}, {"sub/b.txt", "token\n"}, {"c.txt", "token\n"}});
  // A query of whitespace: nothing searched, both counts the scope size.
  const Page e = t.grep("   ", unlimited());
  EXPECT_TRUE(e.matches.empty());
  EXPECT_EQ(e.counts.total_files, 3u);
  EXPECT_EQ(e.counts.filtered_file_count, 3u);
  EXPECT_EQ(e.counts.next_file_offset, 0u);
  for (const std::vector<std::string>& patterns :
       {std::vector<std::string>{}, std::vector<std::string>{""}, std::vector<std::string>{"", ""}}) {
    const Page m = t.multi(patterns, "", unlimited());
    EXPECT_TRUE(m.matches.empty());
    EXPECT_EQ(m.counts.total_files, 3u);
    EXPECT_EQ(m.counts.filtered_file_count, 3u);
  }
  // An empty pattern beside another neither floods nor loops.
  const Page mixed = t.multi({"", "token", ""}, "", unlimited());
  EXPECT_EQ(mixed.matches.size(), 3u);
  for (const GrepMatch& m : mixed.matches) EXPECT_EQ(m.match_ranges, (MatchRanges{{0, 5}}));

  GrepSearchOptions scoped = unlimited();
  scoped.scope_path = "sub/";
  const Page s = t.grep("token", scoped);
  EXPECT_EQ(s.counts.total_files, 2u);
  EXPECT_EQ(s.files.size(), 2u);
  EXPECT_EQ(t.multi({"token"}, "", scoped).files.size(), 2u);
  const Page c = t.multi({"token"}, "*.txt !sub/", unlimited());
  EXPECT_EQ(c.files, std::vector<std::string>{"c.txt"});
}

TEST(GrepSearch, LimitsPerFileAndTrimming) {
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "   match " + std::to_string(i) + "\n";
  GrepTree t({{"a.txt", ten}});
  GrepSearchOptions o = unlimited();
  o.max_matches_per_file = 1;
  EXPECT_EQ(t.grep("match", o).matches.size(), 1u);
  o.max_matches_per_file = 3;
  o.trim_whitespace = true;
  const Page p = t.multi({"match"}, "", o);
  ASSERT_EQ(p.matches.size(), 3u);
  EXPECT_EQ(p.matches[2].line_content, "match 2");
  EXPECT_EQ(p.matches[2].col, 0u);
  // A file of exactly max_file_size bytes is searched, one byte less excludes it.
  o = unlimited();
  o.max_file_size = ten.size();
  EXPECT_EQ(t.grep("match", o).files.size(), 1u);
  o.max_file_size = ten.size() - 1;
  EXPECT_TRUE(t.grep("match", o).files.empty());
}

// 20 files holding "token", one page per file, following the offsets.
TEST(GrepSearch, PagesOfOneFileFollowTheOffsetsToTheEnd) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 20; ++i) files[fmt::format("d{}/f{}.txt", i % 3, i)] = "a token here\n";
  for (int i = 0; i < 30; ++i) files[fmt::format("o/x{}.txt", i)] = "nothing\n";
  GrepTree t(files);
  GrepSearchOptions o = unlimited();
  o.page_size = 1;
  std::size_t pages = 0;
  const Page all = GrepTree::all_pages([&](const GrepSearchOptions& opt) { return t.grep("token", opt); }, o, &pages);
  std::set<std::string> got(all.files.begin(), all.files.end());
  EXPECT_EQ(got.size(), 20u);
  EXPECT_EQ(all.files.size(), 20u);
  EXPECT_EQ(pages, 20u);

  std::set<std::string> reference;
  FILE* p = ::popen(("cd '" + t.base() + "' && grep -rl token .").c_str(), "r");
  char line[4096];
  while (p && std::fgets(line, sizeof line, p)) {
    std::string s(line);
    s.pop_back();
    reference.insert(s.substr(2));
  }
  if (p) ::pclose(p);
  EXPECT_EQ(got, reference);
}

// On a larger tree every mode and page size visits each candidate once: the joined pages equal one unpaged
// search, in the same order.
TEST(GrepSearch, JoinedPagesEqualTheUnpagedSearch) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 300; ++i) {
    std::string text;
    for (int l = 0; l < i % 7; ++l) text += fmt::format("line {} alpha_{} beta\n", l, (i * 7 + l) % 5);
    text += i % 4 == 0 ? "gamma delta\n" : "plain\n";
    files[fmt::format("d{}/f{:03}.txt", i % 9, i)] = text;
  }
  GrepTree t(files);
  struct Search {
    const char* name;
    std::function<Page(const GrepSearchOptions&)> run;
  };
  const Search searches[] = {
      {"plain", [&](const GrepSearchOptions& o) { return t.grep("alpha_3", o); }},
      {"regex", [&](const GrepSearchOptions& o) {
         GrepSearchOptions r = o;
         r.mode = GrepMode::Regex;
         return t.grep("alpha_[13] beta|gamma", r);
       }},
      {"fuzzy", [&](const GrepSearchOptions& o) {
         GrepSearchOptions r = o;
         r.mode = GrepMode::Fuzzy;
         return t.grep("gamma delta", r);
       }},
      {"multi", [&](const GrepSearchOptions& o) { return t.multi({"alpha_2", "gamma"}, "", o); }},
  };
  for (const Search& s : searches) {
    const Page whole = s.run(unlimited());
    ASSERT_FALSE(whole.matches.empty()) << s.name;
    EXPECT_EQ(whole.counts.next_file_offset, 0u) << s.name;
    for (std::size_t size : {1, 2, 3, 7, 50}) {
      GrepSearchOptions o = unlimited();
      o.page_size = size;
      const Page joined = GrepTree::all_pages(s.run, o);
      EXPECT_EQ(joined.files, whole.files) << s.name << " " << size;
      EXPECT_EQ(joined.texts(), whole.texts()) << s.name << " " << size;
    }
  }
}

TEST(GrepSearch, AbortBeforeTheStartStillSearchesTheFirstCandidate) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 200; ++i) files[fmt::format("f{:03}.txt", i)] = "token\n";
  GrepTree t(files);
  for (GrepMode mode : {GrepMode::PlainText, GrepMode::Regex, GrepMode::Fuzzy}) {
    GrepSearchOptions o = unlimited(mode);
    o.abort = std::make_shared<std::atomic<bool>>(true);
    const Page first = t.grep("token", o);
    ASSERT_FALSE(first.files.empty()) << int(mode);
    EXPECT_GT(first.counts.next_file_offset, 0u);
    EXPECT_LT(first.counts.next_file_offset, 200u);
    EXPECT_EQ(first.counts.total_files_searched, first.counts.next_file_offset);
    EXPECT_FALSE(first.counts.raw_query_rerun);
    if (mode == GrepMode::Fuzzy) {
      EXPECT_EQ(first.files.size(), 1u);
      EXPECT_EQ(first.counts.next_file_offset, 1u);
    } else {
      // The slot holding position 0 searches at most its first eight files.
      EXPECT_LE(first.files.size(), 8u);
    }
    // What the aborted page held is a prefix: resuming without the flag completes the unpaged search.
    o.abort->store(false);
    const Page whole = t.grep("token", unlimited(mode));
    o.file_offset = first.counts.next_file_offset;
    const Page rest = t.grep("token", o);
    std::vector<std::string> joined = first.files;
    joined.insert(joined.end(), rest.files.begin(), rest.files.end());
    EXPECT_EQ(joined, whole.files) << int(mode);
  }
  GrepSearchOptions o = unlimited();
  o.abort = std::make_shared<std::atomic<bool>>(true);
  EXPECT_FALSE(t.multi({"token"}, "", o).files.empty());
}

// Budgets on an injected clock that moves one second per reading.
std::atomic<std::uint64_t> g_clock{0};
std::uint64_t fast_clock() { return g_clock.fetch_add(1'000'000'000) ; }

TEST(GrepSearch, TimeBudgetStopsBetweenBatchesAndResumes) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 400; ++i) files[fmt::format("f{:03}.txt", i)] = "token\n";
  GrepTree t(files);
  auto guard = t.shared().read();
  const FilePicker& picker = **guard;
  const IndexSnapshot& s = picker.sync();
  grep::driver::SearchInputs in;
  in.files = s.files->items();
  in.total_files = s.live_file_count;
  in.stores = PathStores{s.main_view(), s.overflow_view()};
  in.base_path = picker.base_path();
  in.cache_budget = picker.cache_budget().get();
  in.now_ns = &fast_clock;
  const auto query = quarn_query_parser::parser::parse_query(quarn_query_parser::GrepConfig{}, "token");
  const std::size_t p = parallelism::search_pool().thread_count();
  for (GrepMode mode : {GrepMode::PlainText, GrepMode::Fuzzy}) {
    for (bool enforce : {false, true}) {
      GrepSearchOptions o = unlimited(mode);
      o.time_budget_ms = 1;
      o.enforce_time_budget = enforce;
      const GrepResult r = grep::driver::grep_search_parsed(in, query, o);
      ASSERT_FALSE(r.files.empty());
      ASSERT_NE(r.next_file_offset, 0u) << int(mode) << enforce;
      EXPECT_EQ(r.next_file_offset, r.total_files_searched);
      if (mode == GrepMode::PlainText && !enforce) {
        // The first batch runs without a deadline (fewer than two matches on the page); the second stops
        // at once.
        EXPECT_EQ(r.files.size(), std::min<std::size_t>(4 * p, 400));
        EXPECT_EQ(r.next_file_offset, 4 * p);
      } else {
        EXPECT_LE(r.files.size(), mode == GrepMode::Fuzzy ? 1u : 8u);
      }
      // No budget from there on: the rest of the candidates, exactly once.
      GrepSearchOptions rest = unlimited(mode);
      rest.file_offset = r.next_file_offset;
      const GrepResult tail = grep::driver::grep_search_parsed(in, query, rest);
      EXPECT_EQ(r.files.size() + tail.files.size(), 400u);
      EXPECT_EQ(tail.next_file_offset, 0u);
    }
  }
}

TEST(GrepSearch, FuzzyRecords) {
  std::string many;
  for (int i = 0; i < 6; ++i) many += "needle number " + std::to_string(i) + "\n";
  GrepTree t({{"txt.txt", "a needle here\nunrelated\n"},
              {"crlf.txt", "first\r\nneddle x\r\n"},
              {"many.txt", many},
              {"long.txt", std::string(600, 'x') + "needle\n"},
              {"none.txt", "zzzz\n"}});
  GrepSearchOptions o = unlimited(GrepMode::Fuzzy);
  o.before_context = 2;
  o.after_context = 2;
  o.max_matches_per_file = 3;
  const Page p = t.grep("needle", o);
  EXPECT_FALSE(p.counts.regex_fallback_error);
  std::set<std::string> files(p.files.begin(), p.files.end());
  EXPECT_EQ(files, (std::set<std::string>{"txt.txt", "crlf.txt", "many.txt"}));  // the long line's match lies past the cut
  for (std::size_t i = 0; i < p.matches.size(); ++i) {
    const GrepMatch& m = p.matches[i];
    EXPECT_TRUE(m.fuzzy_score);
    EXPECT_TRUE(m.context_before.empty());
    EXPECT_TRUE(m.context_after.empty());
    EXPECT_EQ(m.line_content.find('\r'), std::string::npos);
    if (p.match_paths[i] == "crlf.txt") {
      EXPECT_EQ(m.line_number, 2u);
      EXPECT_EQ(m.byte_offset, 7u);
      EXPECT_EQ(m.line_content, "neddle x");
    }
  }
  std::vector<std::uint64_t> many_lines;
  for (std::size_t i = 0; i < p.matches.size(); ++i)
    if (p.match_paths[i] == "many.txt") many_lines.push_back(p.matches[i].line_number);
  EXPECT_EQ(many_lines, (std::vector<std::uint64_t>{1, 2, 3}));  // the first three in line order
  // Plain modes never carry a score.
  for (const GrepMatch& m : t.grep("needle", unlimited()).matches) EXPECT_FALSE(m.fuzzy_score);
}

TEST(GrepSearch, FuzzyTwoBytePatternNeedsBothCharacters) {
  GrepTree t(std::map<std::string, std::string>{{"a.txt", "xy\nx only\ny only\nx..y\n"}});
  const Page p = t.grep("xy", unlimited(GrepMode::Fuzzy));
  std::vector<std::uint64_t> lines;
  for (const GrepMatch& m : p.matches) lines.push_back(m.line_number);
  EXPECT_EQ(lines, (std::vector<std::uint64_t>{1, 4}));  // both characters, close enough
}

// A kept line needs max(n - k, 1) matched characters within the 512 bytes it is scored on: a 514-byte
// pattern (k = 2) still finds a 512-byte line, a 515-byte one can find nothing and is answered as a full
// pass that found nothing.
TEST(GrepSearch, FuzzyPatternLongerThanAnyScoredLine) {
  std::string line;
  std::uint32_t x = 12345;
  while (line.size() < 512) {
    x = x * 1103515245u + 12345u;
    line += static_cast<char>('a' + (x >> 16) % 26);
  }
  GrepTree t({{"a.txt", "short\n" + line + "\n"}, {"b.txt", line.substr(0, 300) + "\n"}});
  const Page fits = t.grep(line + "qq", unlimited(GrepMode::Fuzzy));
  ASSERT_EQ(fits.matches.size(), 1u);
  EXPECT_EQ(fits.match_paths[0], "a.txt");
  EXPECT_EQ(fits.matches[0].line_number, 2u);
  const Page too_long = t.grep(line + "qqq", unlimited(GrepMode::Fuzzy));
  EXPECT_TRUE(too_long.matches.empty());
  EXPECT_GT(too_long.counts.filtered_file_count, 0u);
  EXPECT_EQ(too_long.counts.total_files_searched, too_long.counts.filtered_file_count);
  EXPECT_EQ(too_long.counts.next_file_offset, 0u);
}

}  // namespace
}  // namespace quarn_search

namespace quarn_search {
namespace {

// An ASCII file only scores the lines holding one of the pattern's rarest bytes; a file with one
// non-ASCII byte scores every line. Both copies of the same lines (near misses, typos, lines without the
// rare bytes, CRLF and empty lines, a last line without a line feed) keep the same records.
TEST(GrepSearch, FuzzyLinesWithoutTheRareBytesAreNeverKept) {
  const char* pieces[] = {"quizbox", "quizbx",  "qizbox", "uizbo", "uibox",  "QuizBox", "quiz box", "quix",
                          "box",     "zbox",    "qbox",   "",      "\r",     "    ",    "xq",       "quizboxquizbox",
                          "bo",      "ui zb o", "q u i z b o x"};
  std::mt19937 rng(11);
  std::string text;
  for (int l = 0; l < 400; ++l) {
    const int n = static_cast<int>(rng() % 4);
    for (int w = 0; w < n; ++w) text += std::string(w ? " " : "") + pieces[rng() % std::size(pieces)];
    text += l % 7 == 0 ? "\r\n" : "\n";
  }
  text += "quizbo";  // no line feed at the end
  GrepTree t({{"ascii.txt", text}, {"mixed.txt", "\xc3\xa9\n" + text}});
  for (const char* pattern : {"quizbox", "QuizBox", "quiz"}) {
    GrepSearchOptions o = unlimited(GrepMode::Fuzzy);
    o.max_matches_per_file = 0;
    const Page p = t.grep(pattern, o);
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> ascii, mixed;
    for (std::size_t i = 0; i < p.matches.size(); ++i) {
      const GrepMatch& m = p.matches[i];
      if (p.match_paths[i] == "ascii.txt") ascii.emplace_back(m.line_number, m.byte_offset, m.line_content);
      else mixed.emplace_back(m.line_number - 1, m.byte_offset - 3, m.line_content);
    }
    std::sort(ascii.begin(), ascii.end());
    std::sort(mixed.begin(), mixed.end());
    EXPECT_GT(ascii.size(), 10u) << pattern;
    EXPECT_EQ(ascii, mixed) << pattern;
  }
}

}  // namespace
}  // namespace quarn_search
