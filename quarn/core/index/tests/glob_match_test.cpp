/*
 * Checks that a glob pattern is sent to the right matching engine, and that the ways of applying
 * it agree. Pattern text is compiled into either a native or a generic form, which is then tried
 * on one path, used to filter a path list, or applied in a batch over a set of constraints,
 * optionally on a thread pool. Expected results are written out by hand or computed beside the
 * input. The last tests build very large brace groups to show which ones are accepted beyond the
 * engine's limits on a single pattern.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn/core/index/glob_match.h"
#include "quarn/core/log/logger.h"

using namespace quarn_search;
using quarn_query_parser::Constraint;

namespace {

std::unique_ptr<ThreadPool> make_glob_pool(std::size_t threads) {
  ThreadPool::Options o;
  o.threads = threads;
  o.thread_name = [](std::size_t i) { return "gm-test-" + std::to_string(i); };
  return std::move(*ThreadPool::build(std::move(o)));
}

// A pattern that fails to compile and a path that does not match both come back as false, so a
// test that cares about the difference has to look at compile_glob itself.
bool matches(std::string_view pattern, std::string_view path) {
  auto p = glob::compile_glob(pattern);
  return p && glob::match_one(*p, path);
}

}  // namespace

TEST(GlobRouting, NativeOrGlobSet) {
  struct Case {
    const char* pattern;
    bool generic;
  };
  const Case cases[] = {
      {"*.rs", false},      {"{a,b}.rs", false}, {"**/test/*.rs", false}, {"**/", false},
      {"src/*.rs", true},   {"src/{a,b}/*.rs", true}, {"x[{]y", true},   {"*[,].rs", true},
      {"a[\\]]b", true},     {"x[}]", true},      {"[a]b", false},         {"**/{a,b}/x", true},
      {"ab", false},        {"src/**", false},   {"src/**x", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob::needs_generic_matcher(c.pattern), c.generic) << c.pattern;
    auto compiled = glob::compile_glob(c.pattern);
    ASSERT_TRUE(compiled) << c.pattern;
    // The predicate and the compiled variant must give the same answer, otherwise a caller that
    // asks needs_generic_matcher first would expect the wrong alternative in the value.
    EXPECT_EQ(std::holds_alternative<GlobPattern::Generic>(compiled->value), c.generic) << c.pattern;
  }
}

TEST(GlobRouting, RouteSemantics) {
  struct Case {
    const char* pattern;
    const char* path;
    bool expected;
  };
  const Case cases[] = {
      {"*[,].rs", "src/a,.rs", true},  // glob-set route built as **/*[,].rs
      {"src/*.rs", "src/a.rs", true},
      {"src/*.rs", "src/x/a.rs", false},
      {"*.rs", "src/x/a.rs", true},  // native basename rule
      {"{a,b}.rs", "deep/b.rs", true},
      {"**/test/*.rs", "x/test/a.rs", true},
      {"src/{a,b}/*.rs", "src/b/c.rs", true},
      {"x[{]y", "q/x{y", true},
      {"./src/**", "src/a/b", true},
      {"src/[a.rs", "src/[a.rs", false},
  };
  for (const auto& c : cases) EXPECT_EQ(matches(c.pattern, c.path), c.expected) << c.pattern << " " << c.path;
  // The last row of the table is false because its unclosed class does not compile, not because
  // the path differs; matches() cannot show that, so both builders are asked directly.
  EXPECT_FALSE(glob::compile_glob("src/[a.rs").has_value());
  EXPECT_FALSE(glob::build_matcher("src/[a.rs").has_value());
}

TEST(GlobMatchPaths, OneVectorPerGlobConstraint) {
  const std::vector<Constraint> cs = {
      Constraint{Constraint::Glob{"*.rs"}},
      Constraint{Constraint::Extension{"rs"}},
      Constraint{Constraint::Not(Constraint{Constraint::Glob{"src/*.rs"}})},
      Constraint{Constraint::Glob{"src/[a.rs"}},
  };
  const std::vector<std::string_view> paths = {"a.rs", "src/b.rs", "src/x/c.rs", "d.ts"};
  auto pool = make_glob_pool(2);
  const auto flags = glob::match_paths(cs, paths, pool.get());
  // Four constraints give three vectors: the extension takes no slot, the glob inside Not takes
  // one, and the glob that cannot compile keeps its slot with zeros. Callers that pair vectors
  // with constraints must count globs in this same way.
  ASSERT_EQ(flags.size(), 3u);
  EXPECT_EQ(flags[0], (glob::MatchFlags{1, 1, 1, 0}));
  EXPECT_EQ(flags[1], (glob::MatchFlags{0, 1, 0, 0}));
  EXPECT_EQ(flags[2], (glob::MatchFlags{0, 0, 0, 0}));

  const auto empty = glob::match_paths(cs, {}, pool.get());
  ASSERT_EQ(empty.size(), 3u);
  for (const auto& f : empty) EXPECT_TRUE(f.empty());

  // The glob-set route splits large lists into blocks on the pool; the flags keep path order.
  std::vector<std::string> many;
  for (int i = 0; i < 25000; ++i) many.push_back((i % 3 ? "src/" : "src/x/") + std::to_string(i) + ".rs");
  // The views point into the strings of many, so they are made only after the last push_back; a
  // reallocation in between would leave them dangling.
  std::vector<std::string_view> views(many.begin(), many.end());
  const std::vector<Constraint> one = {Constraint{Constraint::Glob{"src/*.rs"}}};
  const auto par = glob::match_paths(one, views, pool.get());
  auto single = make_glob_pool(1);
  // The one-thread run is the reference for the two-thread run, so a block written at the wrong
  // offset shows up as a difference between them.
  const auto seq = glob::match_paths(one, views, single.get());
  ASSERT_EQ(par[0].size(), views.size());
  EXPECT_EQ(par, seq);
  for (std::size_t i = 0; i < views.size(); ++i) ASSERT_EQ(par[0][i], i % 3 ? 1 : 0) << i;
}

TEST(GlobFilterPaths, AscendingPositionsOnBothRoutes) {
  const std::vector<std::string_view> paths = {"a.rs", "src/b.rs", "b.ts", "src/x/c.rs", "src/d.rs"};
  for (const auto& [pattern, expected] :
       {std::pair{"*.rs", std::vector<std::uint32_t>{0, 1, 3, 4}}, std::pair{"src/*.rs", std::vector<std::uint32_t>{1, 4}}}) {
    auto p = glob::compile_glob(pattern);
    ASSERT_TRUE(p);
    // The 99 already in the vector must survive, which shows that positions are appended and the
    // caller's earlier content is not cleared.
    std::vector<std::uint32_t> out{99};
    glob::filter_paths_by_pattern(*p, paths, out);
    std::vector<std::uint32_t> want{99};
    want.insert(want.end(), expected.begin(), expected.end());
    EXPECT_EQ(out, want) << pattern;
  }
}

namespace {

// The union a search scope hands over for the folders f(0) .. f(count - 1): each folder and everything
// below it, optionally after a wildcard alternative.
std::string folders_union(int count, std::string_view (*name)(int, std::string&), std::string_view lead = {}) {
  std::string text = "{";
  text.append(lead);
  std::string buf;
  for (int i = 0; i < count; ++i) {
    // The text starts as "{", so a length above 1 means an alternative is already there, either
    // the lead or an earlier folder, and a comma is due.
    if (text.size() > 1) text.push_back(',');
    const std::string_view n = name(i, buf);
    text.append(n).append(",").append(n).append("/**");
  }
  text.push_back('}');
  return text;
}

std::string_view short_name(int i, std::string& buf) {
  buf = "d" + std::to_string(10000 + i).substr(1);
  return buf;
}

std::string_view long_name(int i, std::string& buf) {
  buf = "a-rather-long-folder-name-of-forty-bytes" + std::to_string(1000 + i).substr(1);
  return buf;
}

}  // namespace

// A scope's union of plain paths matches its folders whatever their count, past the engine's caps on one
// pattern (256 alternatives, 4096 bytes): by itself and negated, compiled or matched in one batch.
TEST(GlobScopeUnion, AnyNumberOfPaths) {
  struct Case {
    int count;
    std::string_view (*name)(int, std::string&);
    std::string_view lead;
  };
  // The counts sit around the caps. 128 folders make exactly 256 alternatives and 129 make 258.
  // The 60 long names make only 120 alternatives, but at 43 bytes a name the text comes to 5461
  // bytes, so the length cap is the one passed. The last case adds a wildcard to a union that is
  // already too large.
  const Case cases[] = {
      {1, short_name, {}},   {128, short_name, {}},  {129, short_name, {}},          {400, short_name, {}},
      {8000, short_name, {}}, {60, long_name, {}},    {129, short_name, "top.*"},
  };
  auto pool = make_glob_pool(2);
  for (const Case& c : cases) {
    const std::string text = folders_union(c.count, c.name, c.lead);
    std::vector<std::string> owned;
    std::vector<bool> want;
    std::string buf;
    // Three names past the end of the union serve as folders that must not match. For each name
    // the paths cover a file below it, the bare folder, the folder with a slash, a sibling that
    // merely starts with the name, and the same folder deeper in the tree.
    for (int i = 0; i < c.count + 3; ++i) {
      const std::string n(c.name(i, buf));
      const bool in = i < c.count;
      owned.push_back(n + "/sub/f.txt");
      want.push_back(in);
      owned.push_back(n);
      want.push_back(in);
      owned.push_back(n + "/");
      want.push_back(in);
      owned.push_back(n + "x/f.txt");
      want.push_back(false);
      owned.push_back("other/" + n + "/f.txt");
      want.push_back(false);
    }
    owned.push_back(".env");
    want.push_back(false);
    owned.push_back("top.txt");
    want.push_back(!c.lead.empty());
    const std::vector<std::string_view> paths(owned.begin(), owned.end());
    const std::vector<Constraint> cs = {Constraint{Constraint::Glob{text}},
                                        Constraint{Constraint::Not(Constraint{Constraint::Glob{text}})}};

    // compile_globs accepts the large union here, whereas compile_glob refuses the same text from
    // 129 folders on.
    const auto compiled = glob::compile_globs(cs);
    ASSERT_EQ(compiled.size(), 2u);
    const auto flags = glob::match_paths(cs, paths, pool.get());
    ASSERT_EQ(flags.size(), 2u);
    std::size_t wrong = 0, wrong_batch = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (!compiled[0] || glob::match_one(*compiled[0], paths[i]) != want[i]) ++wrong;
      // Both vectors hold the flags of the glob itself; the negation is applied by the constraint's test.
      if (flags[0][i] != (want[i] ? 1 : 0) || flags[1][i] != flags[0][i]) ++wrong_batch;
    }
    EXPECT_TRUE(compiled[0]) << c.count << " paths";
    EXPECT_EQ(wrong, 0u) << c.count << " paths, compiled";
    EXPECT_EQ(wrong_batch, 0u) << c.count << " paths, in one batch";
  }
}

// Past the caps only plain paths are taken: a group whose other alternatives break the caps (or do not
// compile) still matches nothing, as does a group without a "/" (the basename route).
TEST(GlobScopeUnion, OtherAlternativesKeepTheCaps) {
  std::string wild = "{x/only.txt";
  for (int i = 0; i < 300; ++i) wild += ",w" + std::to_string(i) + "/*.rs";
  wild += "}";
  std::string bad = "{src/[a.rs";
  std::string flat = "{";
  for (int i = 0; i < 300; ++i) {
    bad += ",d" + std::to_string(i);
    flat += (i ? ",d" : "d") + std::to_string(i);
  }
  bad += "}";
  flat += "}";
  for (const std::string& text : {wild, bad, flat}) {
    const std::vector<Constraint> cs = {Constraint{Constraint::Glob{text}}};
    const auto compiled = glob::compile_globs(cs);
    ASSERT_EQ(compiled.size(), 1u);
    EXPECT_FALSE(compiled[0]) << text.substr(0, 40);
    // Each of these paths is spelled out or covered by an alternative in at least one group, so
    // the zeros show that a refused group is dropped whole and not matched in part.
    const std::vector<std::string_view> paths = {"x/only.txt", "d1", "w1/a.rs"};
    EXPECT_EQ(glob::match_paths(cs, paths)[0], (glob::MatchFlags{0, 0, 0})) << text.substr(0, 40);
  }
  // Watch patterns keep the engine's limits.
  EXPECT_FALSE(glob::compile_glob(folders_union(129, short_name)));
}
