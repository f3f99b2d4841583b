/*
 * Runs the walker over real temporary trees and compares the files and folders it reports with
 * expected sets. Most tests go through collect(), which turns the concurrent callbacks into two
 * sets of root-relative paths; the tests of verdicts call native_walk directly. For a whole
 * repository the expected set comes from git itself, elsewhere it is written out by hand. The last
 * test keeps the rule set a walk returns and queries it for single paths.
 */
#include "quarn/core/walk/native_walker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>

#include "common/testing/temp_tree.h"
#include "quarn/core/git/tests/git_commands.h"

namespace quarn_search::walk {
namespace {

using common::testing::TempTree;
namespace fs = std::filesystem;

// The workers report concurrently, so both sets are filled under the mutex.
struct Collected {
  std::mutex mu;
  std::set<std::string> files, dirs;
};

// Stores paths relative to the root by cutting at rel_start. Links and other kinds are left out,
// so tests see only files and directories.
std::expected<std::shared_ptr<const CompiledRuleSet>, WalkFailureKind> collect(const fs::path& root,
                                                                                const NativeWalkSettings& s,
                                                                                Collected& out) {
  auto fn = [&](const NativeEntry& e) {
    std::string rel(e.path.substr(e.rel_start));
    std::lock_guard lock(out.mu);
    if (e.kind == EntryKind::Directory) out.dirs.insert(rel);
    else if (e.kind == EntryKind::File) out.files.insert(rel);
    return Verdict::Continue;
  };
  return native_walk(root.string(), s, fn);
}

using quarn_search::testing::git_ls_files;

// Points HOME at an empty folder in the tree and clears XDG_CONFIG_HOME, so the user's global
// excludes can only be the file a test writes under home/.config/git. The git variables keep the
// machine's own configuration out of the git commands run for comparison.
class WalkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = t_.dir("home");
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  }
  TempTree t_;
  fs::path home_;
};

TEST_F(WalkerTest, RepositoryWalkAgreesWithGit) {
  auto repo = t_.dir("repo");
  ASSERT_EQ(quarn_search::testing::run_git("init -q " + repo.string()), 0);
  const char* files[] = {
      "src/main.rs", "src/lib.rs", "build/out.o", "sub/build/x", "debug.log", "sub/keep.log", "sub/other.log",
      "tmp/a", "sub/tmp/b", "x/tmp", "gen/a/gen/z.c", "a/gen/b.c", "docs/a.md", "docs/x/y/b.md", "docs/c.txt",
      "out/keep.txt", "out/drop.txt", "#hash", "!bang", "space ", "{a,b}.txt", "a.txt", "b.c", "d.c",
      "x.tmp", "xy.tmp", "secret.txt", "sub/secret.txt", ".github/workflows/ci.yml", ".env", "deep/a/b/c/d.txt",
      "deep/a/b/skip.me", "neg/dir/file", "neg/dir/ok",
  };
  for (auto f : files) t_.file("repo/" + std::string(f), "x");
  t_.file("repo/.gitignore",
          "# comment\n/build\n*.log\ntmp/\n**/gen/**\ndocs/**/*.md\nout/\n!out/keep.txt\n\\#hash\n\\!bang\n"
          "space\\ \n{a,b}.txt\n[bc].c\n?.tmp\nneg/*\n!neg/dir\nneg/dir/file\n");
  // The deeper file overrides "*.log" from the root: sub/keep.log returns, sub/other.log stays
  // ignored.
  t_.file("repo/sub/.gitignore", "!keep.log\n");
  t_.file("repo/deep/a/.gitignore", "b/skip.me\n");
  // The leading slash ties the rule to the repository root, so sub/secret.txt is kept.
  t_.file("repo/.git/info/exclude", "/secret.txt\n");

  NativeWalkSettings s;
  s.git_context = true;
  s.workers = 4;
  Collected got;
  ASSERT_TRUE(collect(repo, s, got));
  std::set<std::string> want = git_ls_files(repo);
  // Two empty sets would compare equal, so a failed git listing must not pass for agreement.
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(got.files, want);
  EXPECT_TRUE(got.files.count(".github/workflows/ci.yml"));
  for (auto& f : got.files) EXPECT_FALSE(f.starts_with(".git/")) << f;
}

TEST_F(WalkerTest, GitContextAboveTheRootApplies) {
  auto repo = t_.dir("repo");
  ASSERT_EQ(quarn_search::testing::run_git("init -q " + repo.string()), 0);
  t_.file("repo/.gitignore", "*.gen\n/pkg/local.txt\n");
  t_.file("repo/pkg/.gitignore", "inner/drop/\n");
  t_.file("repo/pkg/a.gen", "x");
  t_.file("repo/pkg/local.txt", "x");
  t_.file("repo/pkg/inner/drop/x", "x");
  t_.file("repo/pkg/inner/keep", "x");
  t_.file("repo/pkg/inner/z.gen", "x");
  t_.file("repo/.git/info/exclude", "keep\n");
  auto global = t_.file("global-excludes", "*.bak\n");
  t_.file("repo/pkg/inner/v.bak", "x");
  t_.file("home/.config/git/ignore", "*.bak\n");

  NativeWalkSettings s;
  s.git_context = true;
  Collected got;
  // Each file under inner falls to a different source above the walk root: z.gen to the
  // repository's .gitignore, drop/x to the one in pkg, keep to info/exclude and v.bak to the
  // global excludes in home.
  auto rules = collect(repo / "pkg/inner", s, got);
  ASSERT_TRUE(rules);
  // The message is evaluated only on failure, when the set has a first element to dereference.
  EXPECT_TRUE(got.files.empty()) << *got.files.begin();
  // Without the git context only the walk's own ignore files count.
  s.git_context = false;
  Collected plain;
  ASSERT_TRUE(collect(repo / "pkg/inner", s, plain));
  EXPECT_EQ(plain.files, (std::set<std::string>{"drop/x", "keep", "z.gen", "v.bak"}));
  (void)global;
}

TEST_F(WalkerTest, SettingsSwitches) {
  auto root = t_.dir("plain");
  t_.file("plain/.gitignore", "a.txt\n");
  t_.file("plain/.ignore", "b.txt\n");
  t_.file("plain/a.txt", "x");
  t_.file("plain/b.txt", "x");
  t_.file("plain/.hidden/c.txt", "x");
  t_.file("plain/.git/config", "x");
  t_.file("plain/d.txt", "x");
  // In "skip hidden" the ignore files vanish from the report, yet their rules still drop a.txt and
  // b.txt. In the last case the rule text drops d.txt, but its "!a.txt" loses to the .gitignore,
  // which ranks higher.
  struct Case {
    const char* what;
    bool hidden, gitignore, dot_ignore;
    std::string rule_text;
    std::set<std::string> want;
  } cases[] = {
      {"all on", false, true, true, "", {".gitignore", ".ignore", ".hidden/c.txt", "d.txt"}},
      {"skip hidden", true, true, true, "", {"d.txt"}},
      {"no gitignore (and .git visible)", false, false, true, "",
       {".gitignore", ".ignore", ".hidden/c.txt", "d.txt", "a.txt", ".git/config"}},
      {"no .ignore", false, true, false, "", {".gitignore", ".ignore", ".hidden/c.txt", "d.txt", "b.txt"}},
      {"rule text", false, true, true, ".hidden/\n", {".gitignore", ".ignore", "d.txt"}},
      {"files override rule text", false, true, true, "d.txt\n!a.txt\n", {".gitignore", ".ignore", ".hidden/c.txt"}},
  };
  for (const auto& c : cases) {
    NativeWalkSettings s;
    s.skip_hidden = c.hidden;
    s.read_gitignore = c.gitignore;
    s.read_dot_ignore = c.dot_ignore;
    s.rule_text = c.rule_text;
    Collected got;
    ASSERT_TRUE(collect(root, s, got)) << c.what;
    EXPECT_EQ(got.files, c.want) << c.what;
  }
}

TEST_F(WalkerTest, SkipAbortAndFailures) {
  auto root = t_.dir("w");
  // Spreads 50 files over d0 to d4, ten in each, with none directly in the root.
  for (int i = 0; i < 50; ++i) t_.file("w/d" + std::to_string(i % 5) + "/f" + std::to_string(i), "x");
  Collected all;
  NativeWalkSettings s;
  ASSERT_TRUE(collect(root, s, all));
  EXPECT_EQ(all.files.size(), 50u);
  EXPECT_EQ(all.dirs.size(), 5u);

  std::atomic<int> seen{0};
  auto skip_dirs = [&](const NativeEntry& e) {
    ++seen;
    return e.kind == EntryKind::Directory ? Verdict::Skip : Verdict::Continue;
  };
  ASSERT_TRUE(native_walk(root.string(), s, skip_dirs));
  // Only the five folders are reported; a single file here would mean a skipped folder had been
  // entered.
  EXPECT_EQ(seen.load(), 5);

  auto abort_all = [](const NativeEntry&) { return Verdict::Abort; };
  auto r = native_walk(root.string(), s, abort_all);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), WalkFailureKind::Aborted);

  // The callback would abort at the first entry, so getting ReadFailed instead of Aborted shows
  // that the root's own failure is what is returned.
  auto missing = native_walk((root / "nope").string(), s, abort_all);
  ASSERT_FALSE(missing);
  EXPECT_EQ(failure_name(missing.error()), "ReadFailed");
  // This root does not exist either, but at 1101 bytes it must be refused for its length.
  auto too_long = native_walk("/" + std::string(1100, 'a'), s, abort_all);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(failure_name(too_long.error()), "NameTooLong");
}

TEST_F(WalkerTest, LongPathsAreSkipped) {
  auto root = t_.dir("long");
  std::string rel;
  while (root.string().size() + rel.size() < 1000) rel += "dddddddddd/";
  // The loop adds 11 bytes at a time and stops with root and rel together at 1000 to 1010 bytes.
  // With the joining slash, "short" ends at 1016 at most, while the 40-byte name reaches at least
  // 1041.
  t_.file("long/" + rel + "short", "x");                     // fits
  t_.file("long/" + rel + std::string(40, 'n'), "x");        // over 1023 bytes
  Collected got;
  ASSERT_TRUE(collect(root, NativeWalkSettings{}, got));
  EXPECT_TRUE(got.files.count(rel + "short"));
  EXPECT_EQ(got.files.size(), 1u);
}

TEST_F(WalkerTest, FollowingLinksDoesNotLoop) {
  auto root = t_.dir("l");
  t_.file("l/a/f.txt", "x");
  fs::create_directory_symlink(root, root / "a/back");  // loops to the root
  // This link's target is not one of the folders above it, so it is entered and f.txt is reported
  // a second time under "alias". The "back" link inside it still leads to the root and is not
  // followed.
  fs::create_directory_symlink(root / "a", root / "alias");
  NativeWalkSettings s;
  s.follow_symlinks = true;
  Collected got;
  ASSERT_TRUE(collect(root, s, got));
  EXPECT_TRUE(got.files.count("a/f.txt"));
  EXPECT_TRUE(got.files.count("alias/f.txt"));
  EXPECT_EQ(got.files.size(), 2u);
}

TEST_F(WalkerTest, CompiledRulesAnswerForSinglePaths) {
  auto root = t_.dir("m");
  t_.file("m/.gitignore", "build/\n*.log\n!keep.log\n");
  t_.file("m/sub/.gitignore", "local/\n");
  t_.file("m/build/x", "x");
  t_.file("m/sub/local/y", "x");
  t_.file("m/sub/z", "x");
  Collected got;
  auto rules = collect(root, NativeWalkSettings{}, got);
  ASSERT_TRUE(rules);
  // Paths need not exist: "build/new/deep" is ignored through its parent "build", which counts as
  // a directory although is_dir is false for the path itself. "local/" belongs to sub/.gitignore,
  // so it does not reach other/local/q. The empty path, the root itself, is not ignored.
  struct Case {
    const char* path;
    bool ignored;
  } cases[] = {
      {"build/x", true}, {"build/new/deep", true}, {"a.log", true}, {"keep.log", false},
      {"sub/local/y", true}, {"sub/z", false}, {"sub/x.log", true}, {"other/local/q", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ((*rules)->matches(c.path), c.ignored) << c.path;
}

}  // namespace
}  // namespace quarn_search::walk
