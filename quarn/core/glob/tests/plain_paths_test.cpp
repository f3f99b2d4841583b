// Plain-path look-ups against the engine, and the split of a brace group into its alternatives.
#include "quarn/core/glob/plain_paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn/core/glob/glob_matcher.h"

using namespace quarn_search::glob;

// Every alternative taken as plain matches exactly the paths the engine matches with it.
TEST(PlainPaths, AgreeWithTheEngine) {
  // The flag is the answer expected from add, so an alternative that is wrongly taken fails just
  // as one that is wrongly refused.
  struct Case {
    const char* alternative;
    bool plain;
  };
  const Case cases[] = {
      {"src", true},          {"src/a.rs", true},       {"src/**", true},        {"a/b/**", true},
      {"a[*]b", true},        {"a[,]b/**", true},       {"x[{]y[}]", true},      {"a[]]b", true},
      {"a[[]b", true},        {"a\\*b", true},          {"a\\\\b", true},        {"é/ü/**", true},
      {"a//**", true},        {"/**", true},            {"", true},              {".hidden/**", true},
      {"a*", false},          {"a?", false},            {"a[ab]", false},        {"a[!b]", false},
      {"a[^b]", false},       {"a[/]b", false},         {"a\\/b", false},        {"a\\/**", false},
      {"a[\\]b", false},      {"a\\", false},           {"{a,b}", false},        {"**/a", false},
      {"a/**/b", false},      {"a/***", false},         {"a/**x", false},        {"a[", false},
      {"a\xff", false},
  };
  const char* paths[] = {"src",      "src/",    "src/a.rs", "srcx/a.rs", "a/b",    "a/b/",    "a/b/c/d",
                         "a*b",      "axb",     "a,b",      "a,b/c",     "x{y}",   "a]b",     "a[b",
                         "a\\b",     "é/ü/x",   "é/ü",      "a//x",      "a/",     "/x",      "",
                         ".hidden/.x", "a",     "ab",       "a/b/**"};
  for (const Case& c : cases) {
    PlainPaths set;
    ASSERT_EQ(set.add(c.alternative), c.plain) << c.alternative;
    // A refused alternative has to leave the set empty, not half added.
    EXPECT_EQ(set.empty(), !c.plain) << c.alternative;
    if (!c.plain) continue;
    auto engine = GlobMatcher::compile(c.alternative, glob_set_options());
    ASSERT_TRUE(engine) << c.alternative;
    // The engine supplies the expected answer, so a shared miss counts as agreement just like a
    // shared match.
    for (const char* p : paths) EXPECT_EQ(set.matches(p), engine->matches(p)) << c.alternative << " on " << p;
  }
}

// Thousands of paths and their subtrees in one set; a path matches when it or a directory above it was named.
TEST(PlainPaths, ManyPaths) {
  PlainPaths set;
  for (int i = 0; i < 8000; ++i) {
    const std::string dir = "d" + std::to_string(i);
    ASSERT_TRUE(set.add(dir));
    ASSERT_TRUE(set.add(dir + "/**"));
  }
  ASSERT_TRUE(set.add("x/only.txt"));
  EXPECT_TRUE(set.matches("d0"));
  EXPECT_TRUE(set.matches("d7999/sub/f.txt"));
  EXPECT_TRUE(set.matches("d123/"));
  // The loop ends at d7999, but d800 was added and is a string prefix of this path, so this fails
  // if names are compared without regard to the slash.
  EXPECT_FALSE(set.matches("d8000/f.txt"));
  EXPECT_FALSE(set.matches("d12x/f.txt"));
  EXPECT_FALSE(set.matches("e/d12/f.txt"));
  EXPECT_TRUE(set.matches("x/only.txt"));
  EXPECT_FALSE(set.matches("x/only.txt/y"));
  EXPECT_FALSE(set.matches("x/other.txt"));
}

TEST(PlainPaths, TopLevelAlternatives) {
  using V = std::vector<std::string_view>;
  struct Case {
    const char* pattern;
    // No value means the pattern is not one brace group from its first byte to its last, which
    // differs from a list holding an empty alternative.
    std::optional<V> alternatives;
  };
  // A comma splits only at the outer level, not in a class, after a backslash or in a nested
  // group. A ] directly after [ is a member, so []}] is one class and its brace closes nothing.
  const Case cases[] = {
      {"{a,b/**}", V{"a", "b/**"}},
      {"{a}", V{"a"}},
      {"{,a}", V{"", "a"}},
      {"{a[,]b,c\\,d,e}", V{"a[,]b", "c\\,d", "e"}},
      {"{a{b,c},d}", V{"a{b,c}", "d"}},
      {"{x[}],[]}],y}", V{"x[}]", "[]}]", "y"}},
      {"{[!,],z}", V{"[!,]", "z"}},
      {"{**/[!.]*,.a,.a/**}", V{"**/[!.]*", ".a", ".a/**"}},
      {"a,b", std::nullopt},
      {"{a,b}/c", std::nullopt},
      {"{a}{b}", std::nullopt},
      {"{a,b", std::nullopt},
      {"{a[,b}", std::nullopt},
      {"{a\\", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(top_level_alternatives(c.pattern), c.alternatives) << c.pattern;
}
