// Locating git state and the trust check when the file system refuses: calls failed through the
// platform::fs seam. A failure is never taken for a shorter answer: it gives no result, the fallback, or
// "not trusted".
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>

#include "common/testing/temp_tree.h"
#include "platform/fs/fault_injection.h"
#include "quarn/core/git/git_dirs.h"

namespace quarn_search {
namespace {

using common::testing::TempTree;
using platform::fs::FaultInjectingFileSystem;

// A `.git` file naming a git directory whose path has another git directory's path as its prefix.
struct PointerFileTree {
  TempTree t{"git-faults"};
  Path work_tree = t.dir("wt");
  Path target = make_git_dir("gd/wt-long");
  Path shorter = make_git_dir("gd/wt");
  std::string text = "gitdir: " + target.string() + "\n";
  PointerFileTree() { t.file("wt/.git", text); }
  Path make_git_dir(const std::string& rel) {
    t.dir(rel + "/objects");
    t.file(rel + "/HEAD", "ref: refs/heads/main\n");
    return t.root() / rel;
  }
};

TEST(GitDirsFaults, PointerFileThatCannotBeFollowedGivesNothing) {
  PointerFileTree tree;
  ASSERT_EQ(git_dirs::find_git_dir(tree.work_tree), tree.target);
  const std::string dot_git = (tree.work_tree / ".git").string();
  const std::string cut = "gitdir: " + tree.shorter.string();
  struct Case {
    const char* what;
    std::function<void(FaultInjectingFileSystem&)> fault;
  } cases[] = {
      {"the .git entry cannot be stat'ed", [&](auto& fs) { fs.fail_stat(dot_git, EACCES); }},
      {"the .git file cannot be opened", [&](auto& fs) { fs.fail_open_regular(dot_git, EACCES); }},
      // The bytes read before the failure name another git directory: they must not be followed.
      {"the read fails part-way", [&](auto& fs) { fs.fail_read(dot_git, EIO, cut.size()); }},
      {"the target cannot be made canonical", [&](auto& fs) { fs.fail_canonical(tree.target.string(), ELOOP); }},
      {"the target's HEAD vanished", [&](auto& fs) { fs.fail_stat((tree.target / "HEAD").string(), ENOENT); }},
  };
  for (const auto& c : cases) {
    FaultInjectingFileSystem fs;
    c.fault(fs);
    EXPECT_EQ(git_dirs::find_git_dir(tree.work_tree, &fs), std::nullopt) << c.what;
  }
}

TEST(GitDirsFaults, UnreadableCommondirLeavesTheGitDirectoryItsOwn) {
  TempTree t("git-faults");
  t.dir("main/.git/objects");
  t.file("main/.git/HEAD", "ref: refs/heads/main\n");
  const Path wt_git = t.dir("main/.git/worktrees/wt");
  t.file("main/.git/worktrees/wt/HEAD", "ref: refs/heads/wt\n");
  t.file("main/.git/worktrees/wt/commondir", "../..\n");
  ASSERT_EQ(git_dirs::read_common_dir(wt_git), t.root() / "main/.git");

  for (std::size_t after : {0u, 3u}) {  // nothing read, or "../" read before the failure
    FaultInjectingFileSystem fs;
    fs.fail_read((wt_git / "commondir").string(), EIO, after);
    EXPECT_EQ(git_dirs::read_common_dir(wt_git, &fs), wt_git) << after;
    EXPECT_EQ(git_state_watch_dirs(wt_git, &fs).back(), wt_git / "info") << after;
  }
}

// An existing git directory whose identity cannot be read is reported as changed on every insert, and its
// entry is still kept (without an identity).
TEST(GitDirsFaults, UnreadableIdentityIsAlwaysAChange) {
  TempTree t("git-faults");
  const Path git = t.dir("r/.git");
  FaultInjectingFileSystem fs;
  GitDirs dirs(&fs);
  EXPECT_TRUE(dirs.insert(git, t.root() / "r"));
  EXPECT_FALSE(dirs.insert(git, t.root() / "r"));
  fs.fail_stat(git.string(), EIO);
  EXPECT_TRUE(dirs.insert(git, t.root() / "r"));
  EXPECT_TRUE(dirs.insert(git, t.root() / "r"));
  ASSERT_TRUE(dirs.find(git));
  EXPECT_FALSE(dirs.find(git)->identity);
  EXPECT_EQ(dirs.size(), 1u);
}

git_dirs::TrustEnvironment trust_env(platform::fs::FileSystem* files, std::map<std::string, std::string> vars) {
  vars.emplace("GIT_CONFIG_NOSYSTEM", "1");
  git_dirs::TrustEnvironment env;
  env.euid = ::geteuid();
  env.getenv = [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  env.current_dir = [] { return std::optional<Path>("/nonexistent-cwd"); };
  env.files = files;
  return env;
}

// The checkout belongs to the user; each fault takes away one thing the trust rests on.
TEST(TrustCheckFaults, WhatCannotBeReadIsNotTrusted) {
  TempTree t("git-faults");
  const Path wt = t.dir("parent/repo");
  const Path git = t.dir("parent/repo/.git");
  const Path star = t.file("star.config", "[safe]\n\tdirectory = *\n");
  const std::string wt_text = wt.string();
  const std::string entry = (t.root() / "parent/./repo").string();  // another spelling of the work tree
  const Path exact = t.file("exact.config", "[safe]\n\tdirectory = " + entry + "\n");
  struct Case {
    const char* what;
    Path config;
    std::function<void(FaultInjectingFileSystem&)> fault;
    bool want;
  } cases[] = {
      {"no fault: owned", "/nonexistent", [](auto&) {}, true},
      {"owner unreadable, nothing declared", "/nonexistent", [&](auto& fs) { fs.fail_stat(wt_text, EACCES); },
       false},
      {"git directory's owner unreadable", "/nonexistent", [&](auto& fs) { fs.fail_stat(git.string(), EIO); },
       false},
      {"owner unreadable, declared by *", star, [&](auto& fs) { fs.fail_stat(wt_text, EACCES); }, true},
      {"declared by *, but the config file is gone", star,
       [&](auto& fs) {
         fs.fail_stat(wt_text, EACCES);
         fs.fail_stat(star.string(), ENOENT);
       },
       false},
      {"declared by *, but the work tree cannot be made canonical", star,
       [&](auto& fs) {
         fs.fail_stat(wt_text, EACCES);
         fs.fail_canonical(wt_text, EACCES);
       },
       false},
      // An entry that cannot be made canonical is taken as its canonical parent and its name ...
      {"exact entry, canonical through its parent", exact,
       [&](auto& fs) {
         fs.fail_stat(wt_text, EACCES);
         fs.fail_canonical(entry, ENOENT);
       },
       true},
      // ... and matches nothing when neither can.
      {"exact entry, neither it nor its parent canonical", exact,
       [&](auto& fs) {
         fs.fail_stat(wt_text, EACCES);
         fs.fail_canonical(entry, ENOENT);
         fs.fail_canonical((t.root() / "parent/.").string(), EACCES);
       },
       false},
  };
  for (const auto& c : cases) {
    FaultInjectingFileSystem fs;
    c.fault(fs);
    const auto env = trust_env(&fs, {{"GIT_CONFIG_GLOBAL", c.config.string()}});
    EXPECT_EQ(git_dirs::is_safe_directory(wt, std::nullopt, git, env), c.want) << c.what;
  }
}

}  // namespace
}  // namespace quarn_search
