/*
 * Small git layouts, written by hand or made by the git command in a temporary tree, are put to
 * the functions that locate git state. The first tests follow the chain from a work tree's `.git`
 * entry to its git directory and on through `commondir` to the shared one; several of them check a
 * refusal first, then add the missing file and check that the same path is now followed. Later
 * tests build on that chain: the watched directories, the registry of git directories and the
 * discovery that combines them. The steps inside such a test depend on their order.
 */
#include "quarn/core/git/git_dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/testing/temp_tree.h"
#include "quarn/core/git/tests/git_commands.h"

namespace quarn_search {
namespace {

using common::testing::TempTree;
namespace fs = std::filesystem;

TEST(FindGitDir, DirectoryFileAndLinkForms) {
  TempTree t;
  auto main_tree = t.dir("main");
  t.dir("main/.git/objects");
  // A real `.git` directory is accepted although it has no HEAD yet; the shape is demanded below
  // of the target a `.git` file names.
  EXPECT_EQ(git_dirs::find_git_dir(main_tree), main_tree / ".git");

  auto target = t.dir("main/.git/worktrees/wt");
  auto wt = t.dir("wt");
  // The relative target counts from the folder holding the `.git` file:
  // wt/../main/.git/worktrees/wt.
  t.file("wt/.git", "gitdir: ../main/.git/worktrees/wt\n");
  // A target without the shape of a git directory is not followed (the file comes from the tree).
  EXPECT_FALSE(git_dirs::find_git_dir(wt));
  t.file("main/.git/worktrees/wt/HEAD", "ref: refs/heads/wt\n");
  t.file("main/.git/worktrees/wt/commondir", "../..\n");
  EXPECT_EQ(git_dirs::find_git_dir(wt), target);
  auto elsewhere = t.dir("elsewhere");
  // This target exists but has nothing of a git directory in it, so existing is not enough.
  t.file("elsewhere/.git", "gitdir: " + t.dir("outside/any").string() + "\n");
  EXPECT_FALSE(git_dirs::find_git_dir(elsewhere));

  auto no_prefix = t.dir("np");
  // The path is one accepted above from a sibling folder; only the "gitdir: " prefix is missing.
  t.file("np/.git", "../main/.git/worktrees/wt\n");
  EXPECT_FALSE(git_dirs::find_git_dir(no_prefix));

  auto bad_utf8 = t.dir("bad");
  // The bytes 0xff and 0xfe never occur in valid UTF-8.
  t.file("bad/.git", std::string("gitdir: \xff\xfe"));
  EXPECT_FALSE(git_dirs::find_git_dir(bad_utf8));

  auto missing_target = t.dir("gone");
  t.file("gone/.git", "gitdir: /nonexistent/quarn/xyz");
  EXPECT_FALSE(git_dirs::find_git_dir(missing_target));

  auto linked = t.dir("link");
  // The link leads to the directory accepted at the top of the test, so it is the link itself that
  // is refused.
  fs::create_directory_symlink(main_tree / ".git", linked / ".git");
  EXPECT_FALSE(git_dirs::find_git_dir(linked));

  EXPECT_FALSE(git_dirs::find_git_dir(t.dir("plain")));
}

TEST(ReadCommonDir, CommondirFileOrSelf) {
  TempTree t;
  auto main_git = t.dir("main/.git");
  auto wt_git = t.dir("main/.git/worktrees/wt");
  // The path counts from the git directory holding the file: two levels up from
  // main/.git/worktrees/wt is main/.git.
  t.file("main/.git/worktrees/wt/commondir", "../..\n");
  // Followed only to a git directory: until main/.git has that shape, the git directory is its own.
  EXPECT_EQ(git_dirs::read_common_dir(wt_git), wt_git);
  t.file("main/.git/HEAD", "ref: refs/heads/main\n");
  t.dir("main/.git/objects");
  EXPECT_EQ(git_dirs::read_common_dir(wt_git), main_git);
  // Without a `commondir` file a git directory is its own common directory.
  EXPECT_EQ(git_dirs::read_common_dir(main_git), main_git);
  // An absolute path is put to the same shape check, and failing it falls back to the git
  // directory instead of giving an error.
  t.file("main/.git/worktrees/wt/commondir", t.dir("outside").string() + "\n");
  EXPECT_EQ(git_dirs::read_common_dir(wt_git), wt_git);
}

// HEAD must be a file and needs either an `objects` folder or a `commondir` file beside it; each
// refused case breaks one of these two conditions.
TEST(IsGitDir, Shapes) {
  TempTree t;
  auto full = t.dir("full");
  t.file("full/HEAD", "ref: refs/heads/main\n");
  t.dir("full/objects");
  EXPECT_TRUE(is_git_dir(full));

  auto linked = t.dir("linked");
  t.file("linked/HEAD", "x");
  // The file's presence is what counts: "../.." leads out of the temporary tree here, and the
  // shape is still accepted.
  t.file("linked/commondir", "../..");
  EXPECT_TRUE(is_git_dir(linked));

  auto head_dir = t.dir("headdir");
  t.dir("headdir/HEAD");
  t.dir("headdir/objects");
  EXPECT_FALSE(is_git_dir(head_dir));

  auto bare_head = t.dir("onlyhead");
  t.file("onlyhead/HEAD", "x");
  EXPECT_FALSE(is_git_dir(bare_head));
}

// Key and value match in any letter case, but the value must match as a whole: "reftables" gives
// `Files`, just like a config without the key.
TEST(RefStorage, ValueRules) {
  struct Case {
    const char* config;
    ref_watches::RefStorage want;
  } cases[] = {
      {"[extensions]\n\trefstorage = reftable\n", ref_watches::RefStorage::Reftable},
      {"[extensions]\n\trefStorage = REFTABLE\n", ref_watches::RefStorage::Reftable},
      {"[extensions]\n\trefstorage = reftables\n", ref_watches::RefStorage::Files},
      {"[extensions]\n\trefstorage = files\n", ref_watches::RefStorage::Files},
      {"[core]\n\tbare = false\n", ref_watches::RefStorage::Files},
  };
  for (const auto& c : cases) {
    TempTree t;
    auto common = t.dir("c");
    t.file("c/config", c.config);
    EXPECT_EQ(ref_watches::ref_storage(common), c.want) << c.config;
  }
  // A missing config file gives the default as well.
  TempTree t;
  EXPECT_EQ(ref_watches::ref_storage(t.dir("none")), ref_watches::RefStorage::Files);
}

TEST(PathHelpers, WatchDirs) {
  TempTree t;
  auto wt_git = t.dir("m/.git/worktrees/w");
  t.file("m/.git/worktrees/w/commondir", "../..");
  t.file("m/.git/HEAD", "ref: refs/heads/main\n");
  t.dir("m/.git/objects");
  // The logs are taken from the worktree's own git directory and `info` from the common one.
  // Neither folder was created, so the list may name directories that do not exist.
  auto dirs = git_state_watch_dirs(wt_git);
  ASSERT_EQ(dirs.size(), 3u);
  EXPECT_EQ(dirs[0], wt_git);
  EXPECT_EQ(dirs[1], wt_git / "logs");
  EXPECT_EQ(dirs[2], t.root() / "m/.git/info");
}

TEST(ResolveSubscriptionDir, Table) {
  TempTree t;
  auto base = t.dir("base");
  t.dir("base/src/lib");
  // The link lies outside `base`, so "alias/lib" shares no text prefix with it and reaches
  // "src/lib" only once the link is resolved.
  fs::create_directory_symlink(base / "src", t.root() / "alias");
  // An absent `want` means outside the base, an empty one the base itself. The "/../base2" case
  // starts with the base's text yet leads to a sibling, so a plain prefix comparison would wrongly
  // accept it.
  struct Case {
    std::string dir;
    std::optional<std::string> want;
  } cases[] = {
      {"", ""},
      {base.string(), ""},
      {base.string() + "/", ""},
      {"src/lib", "src/lib"},
      {"../x", std::nullopt},
      {base.string() + "/../base2", std::nullopt},
      {base.string() + "/./src//lib", "src/lib"},
      {(t.root() / "alias/lib").string(), "src/lib"},
      {"/somewhere/else", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = resolve_subscription_dir(c.dir, base);
    if (!c.want) {
      EXPECT_FALSE(got) << c.dir;
    } else {
      ASSERT_TRUE(got) << c.dir;
      EXPECT_EQ(got->string(), *c.want) << c.dir;
    }
  }
}

TEST(GitDirsRegistry, InsertAnswersWhetherIdentityChanged) {
  TempTree t;
  auto git = t.dir("r/.git");
  GitDirs dirs;
  EXPECT_TRUE(dirs.insert(git, t.root() / "r"));
  EXPECT_FALSE(dirs.insert(t.root() / "r/./.git/", t.root() / "r"));  // same key, same identity
  EXPECT_EQ(dirs.size(), 1u);
  // The path stays the same while the directory behind it is replaced, which the registry must
  // report as a change.
  fs::remove_all(git);
  fs::create_directory(git);
  t.file("r/.git/x", "x");  // recreated: a new inode
  EXPECT_TRUE(dirs.insert(git, t.root() / "r"));
  auto missing = t.root() / "nope/.git";
  EXPECT_TRUE(dirs.insert(missing, t.root() / "nope"));
  EXPECT_TRUE(dirs.insert(missing, t.root() / "nope"));  // absent identity never equals
  ASSERT_TRUE(dirs.find(git));
  EXPECT_EQ(dirs.find(git)->work_tree, t.root() / "r");
  // Only the entry of r/.git lies below "r"; the one for the missing directory was stored too and
  // is the one left.
  EXPECT_EQ(dirs.remove_under(t.root() / "r"), 1u);
  EXPECT_EQ(dirs.size(), 1u);
}

TEST(DiscoverRepoDirs, Modes) {
  TempTree t;
  auto repo = t.dir("repo");
  ASSERT_EQ(testing::run_git("init -q " + repo.string()), 0);
  // A normal repository: libgit2 opens it, so the watcher relies on what the scan knows.
  EXPECT_FALSE(discover_repo_dirs(repo, false, std::nullopt, nullptr));
  EXPECT_FALSE(discover_repo_dirs(repo, true, KnownRepository{repo, repo / ".git"}, nullptr));

  GitDirs seed;
  // The known repository's directories come back with the trailing slash gone, and the registry
  // passed in receives the entry.
  auto known = discover_repo_dirs(repo / "sub/..", false, KnownRepository{repo, repo / ".git/"}, &seed);
  ASSERT_TRUE(known);
  EXPECT_EQ(known->git_dir, repo / ".git");
  EXPECT_EQ(known->common_dir, repo / ".git");
  EXPECT_EQ(seed.size(), 1u);

  // Not a repository at all.
  EXPECT_FALSE(discover_repo_dirs(t.dir("plain"), false, std::nullopt, nullptr));

  // A reftable repository libgit2 cannot open: found from the on-disk layout; owned by us, so trusted.
  auto rt = t.dir("rt");
  t.dir("rt/.git/objects");
  t.dir("rt/.git/reftable");
  t.file("rt/.git/refs/heads", "");  // what reftable repositories leave for older readers
  t.file("rt/.git/HEAD", "ref: refs/heads/.invalid\n");
  // Format version 1 obliges a reader to refuse extensions it does not know, which is what keeps
  // libgit2 from opening this repository.
  t.file("rt/.git/config",
         "[core]\n\trepositoryformatversion = 1\n[extensions]\n\trefstorage = reftable\n");
  auto sub = t.dir("rt/deep/er");
  // The search starts two folders down and climbs from rt/deep/er to rt.
  auto found = discover_repo_dirs(sub, false, std::nullopt, nullptr);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->work_tree, rt);
  EXPECT_EQ(found->git_dir, rt / ".git");
  EXPECT_EQ(found->common_dir, rt / ".git");
}

TEST(DiscoverRepoDirs, LinkedWorktree) {
  TempTree t;
  auto repo = t.dir("main");
  ASSERT_EQ(testing::run_git("init -q " + repo.string()), 0);
  // `worktree add` needs a commit to check out, and the identity is passed inline because
  // `run_git` shuts out the user's configuration.
  ASSERT_EQ(testing::run_git("-C " + repo.string() +
                             " -c user.name=t -c user.email=t@t commit -q --allow-empty -m init"),
            0);
  auto wt = t.root() / "wt";
  ASSERT_EQ(testing::run_git("-C " + repo.string() + " worktree add -q " + wt.string()), 0);
  auto g = git_dirs::find_git_dir(wt);
  ASSERT_TRUE(g);
  // Here git itself wrote the pointer files, which ties the handmade layouts of the other tests to
  // the real format.
  EXPECT_EQ(*g, repo / ".git/worktrees/wt");
  EXPECT_EQ(git_dirs::read_common_dir(*g), repo / ".git");
  EXPECT_TRUE(is_git_dir(*g));
}

}  // namespace
}  // namespace quarn_search

namespace quarn_search {
namespace {

// The reftable fallback applies git's trust rule itself: a foreign-owned checkout is followed only when
// "safe.directory" names it.
TEST(DiscoverRepoDirs, ReftableFallbackHonoursTrust) {
  common::testing::TempTree t;
  auto rt = t.dir("rt");
  t.dir("rt/.git/objects");
  // Unlike the layout in `Modes` there is no `reftable` folder; the config entry alone leads to
  // the fallback.
  t.file("rt/.git/refs/heads", "");
  t.file("rt/.git/HEAD", "ref: refs/heads/.invalid\n");
  t.file("rt/.git/config", "[core]\n\trepositoryformatversion = 1\n[extensions]\n\trefstorage = reftable\n");
  // Changing owners needs privileges, and a process running as 4242 would own the checkout,
  // leaving nothing foreign to test.
  if (std::system(("chown -R 4242:4242 " + rt.string() + " 2>/dev/null").c_str()) != 0 || ::geteuid() == 4242) {
    GTEST_SKIP() << "needs to change file owners";
  }
  auto refuse = t.file("refuse.cfg", "");
  auto allow = t.file("allow.cfg", "[safe]\n\tdirectory = " + rt.string() + "\n");
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::unsetenv("SUDO_UID");
  ::setenv("GIT_CONFIG_GLOBAL", refuse.c_str(), 1);
  // The empty file declares no exception. The system configuration and `SUDO_UID` were taken out
  // first, as either could make git's rule accept the checkout on some machines.
  EXPECT_FALSE(discover_repo_dirs(rt, false, std::nullopt, nullptr));
  ::setenv("GIT_CONFIG_GLOBAL", allow.c_str(), 1);
  auto found = discover_repo_dirs(rt, false, std::nullopt, nullptr);
  ::unsetenv("GIT_CONFIG_GLOBAL");
  // Asserted only after the variable is unset: a failing ASSERT returns at once and would leave it
  // naming a file of this test's tree.
  ASSERT_TRUE(found);
  EXPECT_EQ(found->work_tree, rt);
}

}  // namespace
}  // namespace quarn_search
