/*
 * Checks the lexical path functions against tables of literal inputs and expected results, then
 * the tilde expansion and the look-ups on disk. Wherever a table holds a null pointer as the
 * expected value, the function must return nothing, which is different from returning an empty
 * string. The byte-wise prefix strip is also run against the component-wise one over all pairs of
 * a path list. Only the last test creates files, in a temporary tree of its own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/path/home.h"
#include "common/testing/temp_tree.h"
#include "common/path/on_disk.h"
#include "common/path/path.h"

namespace cp = common::path;

TEST(Path, CleanAndComponents) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},           {".", ""},          {"./", ""},           {"/", "/"},       {"//", "/"},
      {"/.", "/"},        {"/a/b/", "/a/b"},  {"/a//b", "/a/b"},    {"./a", "a"},     {"a/./b/.", "a/b"},
      {"a/../b", "a/../b"}, {"/..", "/.."},   {"../", ".."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cp::clean(in), want) << in;
  // The doubled kind and text pin both fields of a component: the root has the text "/", and ".."
  // stays a Parent component instead of removing "a".
  EXPECT_EQ(cp::components("/a/../b"),
            (std::vector<cp::Component>{{cp::Kind::Root, "/"}, {cp::Kind::Normal, "a"}, {cp::Kind::Parent, ".."},
                                        {cp::Kind::Normal, "b"}}));
  EXPECT_EQ(cp::component_count("/a//b/"), 2u);
  EXPECT_EQ(cp::component_count("/"), 0u);
}

// One row drives three functions, so their answers are held together. Equal paths have starts
// true, strict false and an empty remainder, as "/w/src/" against "/w//src" shows.
TEST(Path, PrefixAndEquality) {
  struct Case {
    const char *path, *base;
    bool starts, strict;
    const char* rel;  // nullptr: not below
  };
  const Case cases[] = {
      {"/w/src", "/w/src", true, false, ""},   {"/w/src/", "/w//src", true, false, ""},
      {"/w/srcx", "/w/src", false, false, nullptr}, {"/w/src/a/b", "/w/src", true, true, "a/b"},
      {"/w/src/./a", "/w/src/", true, true, "a"},   {"/a", "/", true, true, "a"},
      {"/", "/", true, false, ""},                  {"a", "/", false, false, nullptr},
      {"/w", "/w/src", false, false, nullptr},      {"w/x", "./w", true, true, "x"},
      {"/w/../x", "/w", true, true, "../x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cp::starts_with(c.path, c.base), c.starts) << c.path << " " << c.base;
    EXPECT_EQ(cp::is_strict_ancestor(c.base, c.path), c.strict) << c.path << " " << c.base;
    auto r = cp::relative_to(c.path, c.base);
    EXPECT_EQ(r.has_value(), c.rel != nullptr) << c.path << " " << c.base;
    // The presence check above does not stop the test when it fails, so both sides are tested
    // again before they are read.
    if (r && c.rel) {
      EXPECT_EQ(*r, c.rel);
    }
  }
  EXPECT_TRUE(cp::equal("/a/b/", "/a//./b"));
  EXPECT_FALSE(cp::equal("/a", "a"));
  EXPECT_TRUE(cp::is_root("//."));
  EXPECT_FALSE(cp::is_root(""));
}

TEST(Path, StripDirPrefixIsRelativeToForCleanedPaths) {
  // The list mixes names that share leading bytes ("a", "ab", "a-b") with real parents, and ends
  // with bytes that are not valid UTF-8, since paths are plain byte strings.
  const char* const paths[] = {"", "a", "ab", "a/b", "a/bc", "a/b/c", "ab/c", "/a", "/ab", "/a/b", "/a/b/c", "/ab/c",
                               "..", "../a", "a/..", "/a/../b", "a-b", "a-b/c", "\xff/\xfe"};
  for (const char* path : paths) {
    for (const char* dir : paths) {
      // An empty dir is outside the agreement: the byte-wise form then demands a "/" as the first
      // byte of the path. The table below pins those results.
      if (*dir == '\0') continue;
      const auto fast = cp::strip_dir_prefix(path, dir);
      const auto slow = cp::relative_to(path, dir);
      EXPECT_EQ(fast.has_value(), slow.has_value()) << path << " " << dir;
      if (fast && slow) {
        EXPECT_EQ(*fast, *slow) << path << " " << dir;
      }
    }
  }
  struct Case {
    const char *path, *dir, *rest;  // rest nullptr: not below
  };
  // With dir "a/", the byte at index 2 decides: in "a//b" it is "/", so the rest is "b"; in "a/b"
  // it is "b", so there is no match.
  const Case uncleaned[] = {
      {"a//b", "a", "/b"}, {"a/", "a", ""},   {"a/b", "a/", nullptr}, {"a//b", "a/", "b"},
      {"/a", "/", nullptr}, {"//a", "/", "a"}, {"/a", "", "a"},       {"a", "", nullptr},  {"", "", ""},
  };
  for (const auto& c : uncleaned) {
    const auto r = cp::strip_dir_prefix(c.path, c.dir);
    EXPECT_EQ(r.has_value(), c.rest != nullptr) << c.path << " " << c.dir;
    if (r && c.rest) {
      EXPECT_EQ(*r, c.rest) << c.path << " " << c.dir;
    }
  }
}

TEST(Path, OrderIsByComponents) {
  EXPECT_TRUE(cp::Less{}("/a/b", "/a-c"));  // "a" < "a-c", although '/' > '-'
  EXPECT_TRUE(cp::Less{}("/a", "/a/b"));
  EXPECT_TRUE(cp::Less{}("z", "/a"));  // relative before absolute
  EXPECT_EQ(cp::compare("/a/", "/a"), 0);
  // The first three spellings all clean to "/a/b", so five inputs leave three paths. Cleaning has
  // to come before duplicates are dropped.
  EXPECT_EQ(cp::sorted_unique({"/a/./b", "/a/b/", "/a/b", "/a//c", "/a"}),
            (std::vector<std::string>{"/a", "/a/b", "/a/c"}));
}

TEST(Path, ParentAndFileName) {
  const std::pair<const char*, const char*> parents[] = {
      {"db", nullptr}, {"", nullptr},  {"/", nullptr},    {"//", nullptr}, {"/db", "/"},
      {"a/b/db", "a/b"}, {"a/b/", "a"}, {"a//b", "a"}, {"a/./b", "a/."},
  };
  for (const auto& [in, want] : parents) {
    auto p = cp::parent(in);
    EXPECT_EQ(p.has_value(), want != nullptr) << in;
    if (p && want) {
      EXPECT_EQ(*p, want) << in;
    }
  }
  EXPECT_EQ(cp::file_name("/a/b/"), "b");
  EXPECT_EQ(cp::file_name("/"), "");
  EXPECT_EQ(cp::file_name("x"), "x");
}

// Only a leading "~/" is expanded. A lone "~", "~user/x", a tilde further inside the path and a
// missing home all leave the text as it was.
TEST(Path, ExpandTilde) {
  const std::optional<std::string> home = "/home/me", none;
  EXPECT_EQ(cp::expand_tilde("~/x/y", home), "/home/me/x/y");
  EXPECT_EQ(cp::expand_tilde("~/", home), "/home/me");
  // A home that ends in a separator must not produce a doubled one.
  EXPECT_EQ(cp::expand_tilde("~/x", std::optional<std::string>("/home/me/")), "/home/me/x");
  EXPECT_EQ(cp::expand_tilde("~", home), "~");
  EXPECT_EQ(cp::expand_tilde("~user/x", home), "~user/x");
  EXPECT_EQ(cp::expand_tilde("/abs/~/x", home), "/abs/~/x");
  EXPECT_EQ(cp::expand_tilde("~/x", none), "~/x");
}

TEST(Path, OnDisk) {
  namespace fs = std::filesystem;
  const common::testing::TempTree tree("common-path");
  const fs::path& root = tree.root();
  fs::create_directories(root / "d" / "sub");
  fs::create_directories(root / "d" / "b");
  std::ofstream(root / "d" / "file") << "x";
  // The link points to a directory, yet the listing below must leave it out along with the plain
  // file.
  fs::create_directory_symlink(root / "d" / "sub", root / "d" / "link");
  auto subs = cp::subdirectories(root / "d");
  // Sorting keeps the comparison independent of the order in which the listing returns its
  // entries.
  std::sort(subs.begin(), subs.end());
  EXPECT_EQ(subs, (std::vector<fs::path>{root / "d" / "b", root / "d" / "sub"}));
  EXPECT_TRUE(cp::subdirectories(root / "missing").empty());
  // The expected value is made canonical too, because the temporary root may itself be reached
  // through a link.
  EXPECT_EQ(cp::canonical_or_clean(root / "d" / "link" / "."), fs::canonical(root / "d" / "sub"));
  // A path that does not exist falls back to lexical cleaning, so ".." stays in place and "r/.."
  // is not folded away.
  EXPECT_EQ(cp::canonical_or_clean("/nonexistent//q/./r/../s/"), fs::path("/nonexistent/q/r/../s"));
}
