// The grep body over a scanned tree with its content index: argument rules, the pattern decision, pages
// joined, the definitions phases and the no-match chain.
#include "quarn/mcp/tools/grep.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>

#include "quarn/core/grep/driver/tests/grep_tree.h"
#include "quarn/mcp/tools/grep_fallbacks.h"
#include "quarn/mcp/tools/multi_grep.h"
#include "quarn/mcp/tools/tests/fixture_repo.h"

namespace quarn_mcp::tools::grep {
namespace {

using quarn_search::testing::GrepTree;

std::string text_of(const ToolAnswer& a) {
  EXPECT_TRUE(a) << (a ? "" : a.error().message);
  return a ? (*a)["content"][0]["text"].get<std::string>() : std::string();
}

// (path, match line) of every match line of a content answer without context.
std::vector<std::pair<std::string, std::string>> rows(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string path;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(pos, nl - pos);
    if (!line.empty() && line[0] == ' ') {
      out.emplace_back(path, line);
    } else if (!line.empty()) {
      path = line;
    }
    pos = nl + 1;
  }
  return out;
}

GrepParams query(std::string q) {
  GrepParams p;
  p.query = std::move(q);
  p.context = 0;
  return p;
}

TEST(GrepBody, ArgumentRules) {
  struct Ctx {
    std::optional<double> context, before, after;
    std::optional<std::string> mode;
    std::uint64_t b, a;
    bool automatic;
  };
  const Ctx windows[] = {
      {2.5, {}, {}, {}, 3, 3, false},       {150, {}, {}, {}, 100, 100, false},
      {-0.0, {}, {}, {}, 0, 0, false},      {-1, {}, {}, {}, 8, 16, true},
      {{}, {}, {}, "usage", 1, 1, false},   {{}, {}, 2, {}, 0, 2, false},
      {3, -1, {}, {}, 3, 3, false},         {{}, {}, {}, "Count", 8, 16, true},
  };
  for (const Ctx& c : windows) {
    GrepParams p;
    p.context = c.context;
    p.before_context = c.before;
    p.after_context = c.after;
    p.output_mode = c.mode;
    const Window w = window(p);
    EXPECT_EQ(w.before, c.b);
    EXPECT_EQ(w.after, c.a);
    EXPECT_EQ(w.automatic, c.automatic);
  }
  GrepParams p;
  const std::pair<std::optional<double>, std::size_t> caps[] = {{0.9, 101}, {2.9, 2}, {1e9, 101}, {{}, 101}};
  for (const auto& [in, want] : caps) {
    p.max_matches_per_file = in;
    EXPECT_EQ(max_matches_per_file(p, 101), want);
  }
  p.output_mode = "files_with_matches";
  EXPECT_EQ(max_matches_per_file(p, 101), 1u);
}

TEST(GrepBody, PatternDecision) {
  struct Case {
    std::string query;
    std::optional<PatternMode> mode;
    std::string text;
    bool regex;
  };
  const Case cases[] = {
      {"a\\nb", PatternMode::Literal, "a[\\\\]nb", true},
      {"a.b", PatternMode::Literal, "a.b", false},
      {"a.b", std::nullopt, "a.b", true},
      {"plain words", std::nullopt, "plain words", false},
      {"foo(", PatternMode::Regex, "foo(", true},
  };
  for (const Case& c : cases) {
    GrepParams p;
    p.query = c.query;
    p.mode = c.mode;
    const Pattern got = decide_pattern(p);
    EXPECT_EQ(got.text, c.text) << c.query;
    EXPECT_EQ(got.regex, c.regex) << c.query;
  }
  EXPECT_EQ(escape_literal("x.y(z)"), "x\\.y\\(z\\)");
}

TEST(GrepBody, FindsPagesAndRefusesBadPatterns) {
  std::map<std::string, std::string> files;
  for (int f = 0; f < 6; ++f) {
    std::string text;
    for (int l = 0; l < f * 2 + 1; ++l) text += fmt::format("alpha line {}\nother\n", l);
    files[fmt::format("d/f{}.txt", f)] = text;
  }
  files["d/dots.txt"] = "a.b here\naxb there\n";
  GrepTree t(files);
  const IndexHandle h{"index-1", "", t.base(), t.shared().inner(), nullptr};
  CursorStore store;

  GrepParams p = query("alpha");
  const std::string whole = text_of(run_grep(h, store, p));
  EXPECT_EQ(whole.find("cursor:"), std::string::npos);
  std::size_t count = 0;
  for (std::size_t i = whole.find(": alpha line"); i != std::string::npos; i = whole.find(": alpha line", i + 1)) ++count;
  EXPECT_EQ(count, 36u);

  // Pages joined equal the one-page answer, cuts inside files included.
  const auto whole_rows = rows(whole);
  for (const double size : {1.0, 2.0, 3.0, 7.0, 200.0}) {
    GrepParams q = p;
    q.max_results = size;
    std::vector<std::pair<std::string, std::string>> joined;
    for (int page = 0; page < 100; ++page) {
      const std::string text = text_of(run_grep(h, store, q));
      const std::size_t c = text.find("\ncursor: ");
      const auto r = rows(text.substr(0, c));
      EXPECT_LE(r.size(), static_cast<std::size_t>(size));
      joined.insert(joined.end(), r.begin(), r.end());
      if (c == std::string::npos) break;
      q.cursor = text.substr(c + 9);
    }
    EXPECT_EQ(joined, whole_rows) << size;
  }
  p.max_results = 5;
  {
    const std::string text = text_of(run_grep(h, store, p));
    p.cursor = text.substr(text.find("\ncursor: ") + 9);
  }

  // A cursor of another query is refused.
  GrepParams other = query("other");
  other.cursor = p.cursor;
  const ToolAnswer refused = run_grep(h, store, other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, kInvalidParams);

  // Literal a.b is plain text; auto reads it as an expression.
  GrepParams lit = query("a.b");
  lit.mode = PatternMode::Literal;
  EXPECT_EQ(text_of(run_grep(h, store, lit)), "d/dots.txt\n 1: a.b here");
  EXPECT_NE(text_of(run_grep(h, store, query("a.b"))).find("axb there"), std::string::npos);

  GrepParams bad = query("foo(");
  bad.mode = PatternMode::Regex;
  const ToolAnswer err = run_grep(h, store, bad);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().code, kInvalidParams);
  EXPECT_EQ(err.error().message.rfind("Invalid regex: ", 0), 0u);
  EXPECT_TRUE(err.error().message.ends_with(". Use mode=literal to search this text literally."));
  bad.mode = PatternMode::Auto;
  EXPECT_TRUE(run_grep(h, store, bad));

  EXPECT_EQ(text_of(run_grep(h, store, query("zq%xj"))), "0 matches.");
}

TEST(GrepBody, DefinitionsPhasesAndNoMatchChain) {
  GrepTree t({{"src/lib.rs", "fn other() {}\nlet x = needle();\nfn get_user() {}\n"},
              {"notes.md", "needle here\nparse something\n"},
              {"bulk.txt", std::string(11 * 5, ' ').replace(0, 55, "many\nmany\nmany\nmany\nmany\nmany\nmany\nmany\nmany\nmany\nmany\n")},
              {"config/loader_settings.txt", "nothing\n"}});
  const IndexHandle h{"index-1", "", t.base(), t.shared().inner(), nullptr};
  CursorStore store;

  GrepParams d = query("needle");
  d.definitions_only = true;
  const std::string text = text_of(run_grep(h, store, d));
  EXPECT_EQ(text.substr(0, text.find('\n')), "No matching definitions found. Showing other matches:");
  d.query = "other";
  EXPECT_EQ(text_of(run_grep(h, store, d)), "src/lib.rs\n 1: fn other() {}");

  // Broadening keeps 1..10 matches of the words after the first.
  const std::string broad = text_of(run_grep(h, store, query("zzqq parse")));
  EXPECT_EQ(broad, "0 matches for 'zzqq parse'. Auto-broadened to 'parse':\nnotes.md\n 2: parse something");
  // Never broadened: a first word starting with "!" or "*" or ending with "/", one word, or a rest with
  // no match or more than ten.
  for (const char* q : {"!zzqq parse", "*zzqq parse", "zzqq/ parse", "zzqqparse", "zzqq absentword", "zzqq many"})
    EXPECT_EQ(text_of(run_grep(h, store, query(q))).find("Auto-broadened"), std::string::npos) << q;

  // Approximate: getuser against get_user.
  const std::string approx = text_of(run_grep(h, store, query("getuser")));
  EXPECT_EQ(approx.substr(0, approx.find('\n')), "0 exact matches. 1 approximate:");
  EXPECT_NE(approx.find(" 3: fn get_user() {}"), std::string::npos);

  // Narrowed by globs, found elsewhere: suggestions without a cursor.
  GrepParams g = query("needle");
  g.scope.globs = std::vector<std::string>{"config/**"};
  const std::string sug = text_of(run_grep(h, store, g));
  EXPECT_EQ(sug.rfind("No matches in the requested scope. Suggestions elsewhere in the indexed project:\n", 0), 0u) << sug;
  EXPECT_TRUE(sug.ends_with("\nSuggestions are limited; search a suggested path for more matches."));
  EXPECT_EQ(sug.find("cursor:"), std::string::npos);

  // A definitions search that finds nothing exact falls to approximate definitions.
  GrepParams near = query("getuser");
  near.definitions_only = true;
  const std::string fuzzy = text_of(run_grep(h, store, near));
  EXPECT_EQ(fuzzy.substr(0, fuzzy.find('\n')), "No exact matches found. Maybe you meant these definitions:") << fuzzy;
  EXPECT_NE(fuzzy.find("fn get_user() {}"), std::string::npos) << fuzzy;

  GrepParams none = query("zzqqxxyy");
  none.definitions_only = true;
  EXPECT_EQ(text_of(run_grep(h, store, none)), "No matching definitions or other matches found.");
}

TEST(GrepBody, NoticesPathsAndSuggestions) {
  GrepTree t({{"src/auth/login.rs", "fn check() {}\nlet token = 1;\n"},
              {"src/ui/view.rs", "fn draw() {}\n"},
              {"lib/authorize.txt", "token lives here\n"},
              {".secret/keys.txt", "hidden_word\n"},
              {"docs/parser_config_reference.md", "nothing relevant\n"},
              {"web/guide.txt", "token guide\n"}});
  const IndexHandle h{"index-1", "", t.base(), t.shared().inner(), nullptr};
  CursorStore store;

  // A definitions search naming a file that is not indexed drops it and says so on the first line.
  GrepParams d = query("check missing.rs");
  d.definitions_only = true;
  const std::string noticed = text_of(run_grep(h, store, d));
  EXPECT_EQ(noticed.substr(0, noticed.find('\n')), "No indexed file matches 'missing.rs'. Searched all files instead.");
  EXPECT_NE(noticed.find(" 1: fn check() {}"), std::string::npos) << noticed;

  // An empty expression matches every line.
  GrepParams every = query("");
  every.mode = PatternMode::Regex;
  every.path = "src/ui";
  EXPECT_EQ(text_of(run_grep(h, store, every)), "src/ui/view.rs\n 1: fn draw() {}");

  // No match under "path": suggestions from paths whose names hold it.
  GrepParams named = query("token");
  named.path = "ui";
  const std::string s = text_of(run_grep(h, store, named));
  EXPECT_EQ(s.substr(0, s.find('\n')),
            "No matches in the requested scope. Suggestions from paths containing 'ui' (broader scope):")
      << s;
  EXPECT_NE(s.find("web/guide.txt\n 1: token guide"), std::string::npos) << s;
  EXPECT_EQ(s.find("src/auth"), std::string::npos) << s;

  // Hidden files are never suggested without "hidden".
  GrepParams hid = query("hidden_word");
  hid.path = "src";
  EXPECT_EQ(text_of(run_grep(h, store, hid)), "0 matches.");

  // No content match, a query with "/" close to a file's path.
  EXPECT_EQ(text_of(run_grep(h, store, query("src/auth/login"))),
            "0 content matches. But there is a relevant file path: src/auth/login.rs");

  // No content match, a file name close to the identifier.
  const std::string names = text_of(run_grep(h, store, query("authorize")));
  EXPECT_EQ(names,
            "No matches found in the requested scope. These filenames may be relevant; their contents are "
            "unverified:\nlib/authorize.txt");
}

// The cursor of every page after the first; (path, match line) rows of all pages joined.
std::vector<std::pair<std::string, std::string>> page_through(const IndexHandle& h, CursorStore& store, GrepParams p,
                                                              std::vector<std::string>* texts = nullptr) {
  std::vector<std::pair<std::string, std::string>> joined;
  for (int page = 0; page < 100; ++page) {
    const std::string text = text_of(run_grep(h, store, p));
    if (texts) texts->push_back(text);
    const std::size_t c = text.find("\ncursor: ");
    const auto r = rows(text.substr(0, c));
    joined.insert(joined.end(), r.begin(), r.end());
    if (c == std::string::npos) break;
    p.cursor = text.substr(c + 9);
  }
  return joined;
}

TEST(GrepBody, PageSizesByArguments) {
  std::string rs;
  for (int i = 0; i < 250; ++i) rs += fmt::format("fn handler_{}() {{}}\n", i);
  GrepTree t({{"src/a.rs", rs}});
  const IndexHandle h{"index-1", "", t.base(), t.shared().inner(), nullptr};
  CursorStore store;
  struct Case {
    std::optional<double> max_results;
    bool definitions_only;
    std::string counted;
  };
  const Case cases[] = {{{}, false, "src/a.rs: 100"},        {{}, true, "src/a.rs: 30"},
                        {std::nan(""), true, "src/a.rs: 30"}, {0.4, false, "src/a.rs: 1"},
                        {1.5, false, "src/a.rs: 2"},          {1e300, false, "src/a.rs: 200"}};
  for (const Case& c : cases) {
    GrepParams p = query("handler_");
    p.output_mode = "count";
    p.max_results = c.max_results;
    p.definitions_only = c.definitions_only;
    const std::string text = text_of(run_grep(h, store, p));
    EXPECT_EQ(text.substr(0, text.find('\n')), c.counted) << text;
    EXPECT_NE(text.find("\ncursor: "), std::string::npos) << text;
  }
}

TEST(GrepBody, FilesEditedBetweenPages) {
  // Equal sizes before and after each edit: the index keeps the size it recorded.
  const std::string five = "alpha 1\nalpha 2\nalpha 3\nalpha 4\nalpha 5\n";
  const std::string two = "alpha 1\nalpha 2\nomega 3\nomega 4\nomega 5\n";
  {
    GrepTree t({{"a.txt", five}, {"b.txt", five}}, false);
    const IndexHandle h{"index-1", "", t.base(), t.shared().inner(), nullptr};
    CursorStore store;
    GrepParams p = query("alpha");
    p.max_results = 3;
    const std::string first = text_of(run_grep(h, store, p));
    const auto r1 = rows(first.substr(0, first.find("\ncursor: ")));
    ASSERT_EQ(r1.size(), 3u) << first;
    const std::string lead = r1[0].first, other = lead == "a.txt" ? "b.txt" : "a.txt";
    EXPECT_EQ(r1[2], std::make_pair(lead, std::string(" 3: alpha 3")));
    // The split file now leads with two matches only: those two are skipped, not three.
    t.tree().file("w/" + lead, two);
    p.cursor = first.substr(first.find("\ncursor: ") + 9);
    const auto rest = page_through(h, store, p);
    std::vector<std::pair<std::string, std::string>> want;
    for (int l = 1; l <= 5; ++l) want.emplace_back(other, fmt::format(" {}: alpha {}", l, l));
    EXPECT_EQ(rest, want);
  }
  {
    // The split file gained matches before its cut: the first three of its new matches are skipped.
    GrepTree t({{"a.txt", two}}, false);
    const IndexHandle h{"index-1", "", t.base(), t.shared().inner(), nullptr};
    CursorStore store;
    GrepParams p = query("alpha");
    p.max_results = 1;
    const std::string first = text_of(run_grep(h, store, p));
    t.tree().file("w/a.txt", five);
    p.cursor = first.substr(first.find("\ncursor: ") + 9);
    const auto rest = page_through(h, store, p);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.front().second, " 2: alpha 2");
    EXPECT_EQ(rest.back().second, " 5: alpha 5");
  }
}

TEST(GrepBody, ALaterEmptyPageRunsNoFallback) {
  // "getuser" is a candidate only in g.txt (the content index rules out h.rs), so the cursor of the first
  // page points into g.txt at file offset 0. Once g.txt lost its matches, the next page finds nothing and
  // must not answer with the approximate list (h.rs holds get_user) that a new search would give.
  std::string g;
  for (int l = 1; l <= 5; ++l) g += fmt::format("getuser {}\n", l);
  GrepTree t({{"g.txt", g}, {"h.rs", "fn get_user() {}\n"}});
  const IndexHandle h{"index-1", "", t.base(), t.shared().inner(), nullptr};
  CursorStore store;
  GrepParams p = query("getuser");
  p.max_results = 3;
  const std::string first = text_of(run_grep(h, store, p));
  ASSERT_NE(first.find("\ncursor: "), std::string::npos) << first;
  t.tree().file("w/g.txt", std::string(g.size() - 1, 'x') + "\n");
  p.cursor = first.substr(first.find("\ncursor: ") + 9);
  EXPECT_EQ(text_of(run_grep(h, store, p)), "0 matches.");
  // A new search of the same text does run the chain.
  EXPECT_EQ(text_of(run_grep(h, store, query("getuser"))).rfind("0 exact matches. 1 approximate:", 0), 0u);
}

TEST(GrepBody, HiddenFilesAreSuggestedOnlyWithHidden) {
  // A repository: its walk keeps hidden names (a plain folder's walk skips them).
  testing::FixtureRepo repo(testing::FixtureRepo::WithContents{}, {{"src/main.rs", "fn main() {}\n"},
                            {".hidden/keys.txt", "hidden_word here\n"},
                            {"lib/other.txt", "nothing\n"}});
  const IndexHandle h = repo.handle();
  CursorStore store;
  struct Case {
    std::optional<std::string> path;
    bool hidden;
    bool suggested;
  };
  const Case cases[] = {{"src", false, false}, {"src", true, true}, {std::nullopt, false, false}};
  for (const Case& c : cases) {
    GrepParams p = query("hidden_word");
    p.path = c.path;
    p.scope.hidden = c.hidden;
    const std::string text = text_of(run_grep(h, store, p));
    if (c.suggested) {
      EXPECT_EQ(text,
                "No matches in the requested scope. Suggestions elsewhere in the indexed project:\n"
                ".hidden/keys.txt\n 1: hidden_word here\n"
                "Suggestions are limited; search a suggested path for more matches.");
    } else {
      EXPECT_EQ(text, "0 matches.") << c.path.value_or("(no path)");
    }
  }
  // Searched directly with "hidden", the file is found.
  GrepParams p = query("hidden_word");
  p.scope.hidden = true;
  EXPECT_EQ(text_of(run_grep(h, store, p)), ".hidden/keys.txt\n 1: hidden_word here");
}

// Without "hidden", exactly the paths with a component that starts with "." are left out, wherever that
// component sits; dots elsewhere in a name do not hide it.
TEST(GrepBody, HiddenComponentsAnywhereInThePathAreLeftOut) {
  const std::vector<std::string> shown = {"a.txt", "src/v1.2/ok.txt", "src/a./b.txt", "src/x.y.z", "b/c/d.e"};
  const std::vector<std::string> hidden = {".top.txt", ".dir/in.txt", "src/.inner.txt", "src/.deep/x.txt",
                                           "src/..z", "b/c/.d/e/f.txt", ".a.b/c"};
  std::map<std::string, std::string> files;
  for (const auto& list : {shown, hidden})
    for (const std::string& f : list) files.emplace(f, "needle_word\n");
  testing::FixtureRepo repo(testing::FixtureRepo::WithContents{}, files);
  const IndexHandle h = repo.handle();
  CursorStore store;
  for (const bool with_hidden : {false, true}) {
    GrepParams p = query("needle_word");
    p.output_mode = "files_with_matches";
    if (with_hidden) p.scope.hidden = true;
    const std::string text = text_of(run_grep(h, store, p));
    std::vector<std::string> got;
    for (std::size_t i = 0; i < text.size();) {
      const std::size_t j = std::min(text.find('\n', i), text.size());
      if (text[i] != ' ') got.emplace_back(text.substr(i, j - i));  // not a match line
      i = j + 1;
    }
    std::vector<std::string> want = shown;
    if (with_hidden) want.insert(want.end(), hidden.begin(), hidden.end());
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << (with_hidden ? "hidden" : "default");
  }
}

// The text after a match or context line's prefix (" 12: ", " 12- ", "  12| "), or nullopt for other lines.
std::optional<std::string_view> line_text(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  if (i == 0 || i > 2) return std::nullopt;
  const std::size_t digits = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  if (i == digits || i + 1 >= line.size() || line[i + 1] != ' ') return std::nullopt;
  if (line[i] != ':' && line[i] != '-' && line[i] != '|') return std::nullopt;
  return line.substr(i + 2);
}

TEST(GrepBody, MinifiedLinesStayShortInEveryLayout) {
  // 40 lines of 50 kB each, two-byte characters throughout so that cuts fall inside characters, a match
  // near the start, the middle or the end of each line, and a definition among them.
  std::string js;
  for (int l = 0; l < 40; ++l) {
    std::string line;
    while (line.size() < 50000) line += "var \xC3\xA9t\xC3\xA9=[1,2,3];";
    const std::size_t at = l % 3 == 0 ? 7 : l % 3 == 1 ? 25000 : 49980;
    line.insert(at, l == 5 ? "function needle(a){" : "needle");
    js += line + "\n";
  }
  GrepTree t({{"dist/app.min.js", js}, {"dist/app2.min.js", js}});
  const IndexHandle h{"index-1", "", t.base(), t.shared().inner(), nullptr};
  CursorStore store;
  // The longest cut line may keep 180 bytes, move forward to a character boundary and gain "…" on both sides.
  constexpr std::size_t kLongest = 180 + 3 + 2 * 3;
  auto check = [&](const std::string& label, const std::string& text) {
    std::size_t lines = 0;
    std::size_t pos = 0;
    while (pos <= text.size()) {
      std::size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) nl = text.size();
      const std::string_view line(text.data() + pos, nl - pos);
      if (const auto body = line_text(line)) {
        ++lines;
        EXPECT_LE(body->size(), kLongest) << label << ": " << line.substr(0, 60);
      } else {
        EXPECT_LE(line.size(), 200u) << label << ": " << line.substr(0, 60);  // paths, headers, notes
      }
      pos = nl + 1;
    }
    EXPECT_GT(lines, 0u) << label << ": " << text;
    // 80 matches on 4 MB of lines: at most the largest budget and one cut line per match.
    EXPECT_LE(text.size(), 8000u + 80 * (kLongest + 10)) << label;
  };
  struct Mode {
    std::string label;
    std::optional<std::string> output_mode;
    std::optional<double> context;
    bool definitions_only;
  };
  const Mode modes[] = {{"content", {}, 0, false},
                        {"auto context", {}, {}, false},
                        {"context 3", {}, 3, false},
                        {"usage", "usage", {}, false},
                        {"files_with_matches", "files_with_matches", {}, false},
                        {"definitions", {}, {}, true}};
  for (const Mode& m : modes) {
    GrepParams p;
    p.query = "needle";
    p.output_mode = m.output_mode;
    p.context = m.context;
    p.definitions_only = m.definitions_only;
    p.max_results = 200;
    check(m.label, text_of(run_grep(h, store, p)));
  }
  MultiGrepParams mp;
  mp.patterns = {"needle", "function"};
  mp.context = 2;
  const ToolAnswer multi = multi_grep::run_multi_grep(h, store, mp);
  check("multi_grep", text_of(multi));
}

TEST(GrepFallbacks, IdentifierRules) {
  EXPECT_EQ(fallbacks::normalize_identifier("Get_User-Name::X"), "getusernamex");
  // Full lower-case mapping: one character may become two.
  EXPECT_EQ(fallbacks::normalize_identifier("\u0130\u00C9"), "i\u0307\u00E9");
  EXPECT_EQ(fallbacks::normalize_identifier(""), "");
  using quarn_search::GrepMatch;
  auto match = [](std::initializer_list<quarn_search::MatchRange> r) {
    GrepMatch m;
    m.match_ranges = quarn_search::MatchRanges(r);
    return m;
  };
  // getuser: 7 bytes, slack 1: at least 6 covered within a span of 10.
  std::vector<GrepMatch> ms = {match({{0, 3}, {4, 7}}), match({{0, 3}, {4, 6}}), match({{0, 3}, {8, 11}}), match({})};
  fallbacks::retain_matches(ms, 7, 7);
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].match_ranges[1].end, 7u);
  const auto words = fallbacks::split_white_space("  parse\u3000config  ");
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[1], "config");
}

}  // namespace
}  // namespace quarn_mcp::tools::grep
