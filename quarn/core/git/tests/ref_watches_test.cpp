// Ref watches: which repositories a subscription follows, which of their roots need watches of their own,
// and how missing roots, rewatch requests and the snapshot behave. Layouts are made by hand (the ref-watch
// code reads only the on-disk shape).
#include "quarn/core/git/ref_watches.h"

#include <gtest/gtest.h>

#include "common/testing/temp_tree.h"

namespace quarn_search {
namespace {

using namespace ref_watches;
using common::testing::TempTree;
namespace fs = std::filesystem;

// A files-storage git directory at `rel` (HEAD, objects, refs).
fs::path make_git_dir(const TempTree& t, const std::string& rel) {
  t.file(rel + "/HEAD", "ref: refs/heads/main\n");
  t.dir(rel + "/objects");
  t.dir(rel + "/refs/heads");
  return t.root() / rel;
}

std::vector<WatchedRoot> roots(std::initializer_list<std::pair<fs::path, bool>> list) {
  std::vector<WatchedRoot> out;
  for (const auto& [p, r] : list) out.push_back({p, r});
  return out;
}

TEST(RefWatches, RootsPerStorage) {
  const Followed files{"/c/.git", "/c", "/c/.git", false};
  const Followed table_linked{"/c/.git/worktrees/w", "/w", "/c/.git", true};
  auto r = roots_for({files, table_linked});
  std::vector<std::tuple<fs::path, bool, std::size_t>> got;
  for (const auto& root : r) got.emplace_back(root.path, root.recursive, root.owners.size());
  // Equal paths merge their owners; the linked reftable worktree adds its own git directory's table.
  const std::vector<std::tuple<fs::path, bool, std::size_t>> want = {
      {"/c/.git", false, 2}, {"/c/.git/worktrees", true, 2}, {"/c/.git/refs", true, 1},
      {"/c/.git/reftable", false, 1}, {"/c/.git/worktrees/w/reftable", false, 1}};
  EXPECT_EQ(got, want);
}

TEST(RefWatches, CheckoutBaseHasNoRoots) {
  TempTree t;
  const fs::path git = make_git_dir(t, "repo/.git");
  t.dir("repo/.git/worktrees");
  RefWatchState state(t.root() / "repo", RepoDirs{git, t.root() / "repo", git});
  EXPECT_TRUE(initial_roots(state, nullptr).empty());
  auto r = sync(state, {t.root() / "repo"}, nullptr, std::nullopt);
  EXPECT_TRUE(r.ops.empty());
  EXPECT_EQ(r.root_count, 0u);
  auto snap = snapshot(state);
  ASSERT_TRUE(snap);  // one followed repository
  EXPECT_EQ(snap->followed->size(), 1u);
  EXPECT_FALSE(snap->inside);  // its common directory is a ".git"
  EXPECT_TRUE(snap->watched_roots->empty());
}

TEST(RefWatches, SubfolderBaseFollowsTheCheckoutAndWatchesAMissingRootOnceItAppears) {
  TempTree t;
  const fs::path git = make_git_dir(t, "repo/.git");
  const fs::path base = t.dir("repo/sub");
  RefWatchState state(base, RepoDirs{git, t.root() / "repo", git});

  // No subscription: nothing followed, nothing watched yet.
  EXPECT_FALSE(snapshot(state));
  auto none = sync(state, {}, nullptr, std::nullopt);
  EXPECT_TRUE(none.ops.empty());
  EXPECT_FALSE(snapshot(state));

  // The common directory is the base repository's own (watched with it); `worktrees` does not exist yet.
  auto first = sync(state, {base}, nullptr, std::nullopt);
  EXPECT_EQ(first.ops, roots({{git / "refs", true}}));
  EXPECT_TRUE(first.announced.empty());
  EXPECT_EQ(first.root_count, 2u);
  EXPECT_EQ(*snapshot(state)->watched_roots, roots({{git / "refs", true}}));

  // Nothing new: no operation. A rewatch request under refs watches it again.
  EXPECT_TRUE(sync(state, {base}, nullptr, std::nullopt).ops.empty());
  request_rewatch(state, {git / "refs"});
  EXPECT_EQ(sync(state, {base}, nullptr, std::nullopt).ops, roots({{git / "refs", true}}));
  EXPECT_TRUE(sync(state, {base}, nullptr, std::nullopt).ops.empty());  // the request was used up

  t.dir("repo/.git/worktrees");
  auto appeared = sync(state, {base}, nullptr, std::nullopt);
  EXPECT_EQ(appeared.ops, roots({{git / "worktrees", true}}));
  EXPECT_EQ(appeared.announced, std::vector<fs::path>{t.root() / "repo"});

  // The subscription ends: nothing followed, the roots once watched stay.
  auto after = sync(state, {}, nullptr, std::nullopt);
  EXPECT_TRUE(after.ops.empty());
  auto snap = snapshot(state);
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->followed->empty());
  EXPECT_EQ(snap->watched_roots->size(), 2u);
}

TEST(RefWatches, LinkedWorktreeBaseWatchesTheOutsideCommonDirectory) {
  TempTree t;
  const fs::path common = make_git_dir(t, "main/.git");
  const fs::path admin = t.dir("main/.git/worktrees/wt");
  t.file("main/.git/worktrees/wt/HEAD", "ref: refs/heads/wt\n");
  t.file("main/.git/worktrees/wt/commondir", "../..\n");
  const fs::path base = t.dir("wt");
  RefWatchState state(base, RepoDirs{admin, base, common});
  // At start: the common directory is watched with the base repository; worktrees and refs are not.
  EXPECT_EQ(initial_roots(state, nullptr), roots({{common / "worktrees", true}, {common / "refs", true}}));
  // The first sync finds them watched already.
  auto r = sync(state, {base}, nullptr, std::nullopt);
  EXPECT_TRUE(r.ops.empty());
  // A focus on the common directory watches them again.
  EXPECT_EQ(sync(state, {base}, nullptr, common).ops, roots({{common / "worktrees", true}, {common / "refs", true}}));
}

TEST(RefWatches, RegisteredCheckoutsAndDuplicates) {
  TempTree t;
  const fs::path base = t.dir("base");
  // A nested checkout whose git directory is a linked worktree's outside the base.
  const fs::path common = make_git_dir(t, "outer/.git");
  const fs::path admin = t.dir("outer/.git/worktrees/n");
  t.file("outer/.git/worktrees/n/HEAD", "ref: refs/heads/n\n");
  t.file("outer/.git/worktrees/n/commondir", "../..\n");
  const fs::path nested = t.dir("base/nested");
  t.file("base/nested/.git", "gitdir: " + admin.string() + "\n");
  // A checkout under the base whose git directory is inside it: all covered.
  const fs::path inner_git = make_git_dir(t, "base/inner/.git");

  GitDirs dirs;
  dirs.insert(admin, nested);
  dirs.insert(inner_git, base / "inner");
  RefWatchState state(base, std::nullopt);
  // The subscription on `nested/src` lies inside the nested checkout; `other` relates to neither.
  auto r = sync(state, {base / "nested/src"}, &dirs, std::nullopt);
  ASSERT_EQ(snapshot(state)->followed->size(), 1u);
  EXPECT_EQ(snapshot(state)->followed->at(0).common_dir, common);
  EXPECT_EQ(r.ops, roots({{common, false}, {common / "worktrees", true}, {common / "refs", true}}));
  auto all = sync(state, {base}, &dirs, std::nullopt);
  EXPECT_EQ(snapshot(state)->followed->size(), 2u);
  EXPECT_TRUE(all.ops.empty());

  // The same git directory met twice (base repository and registry) is followed once.
  RefWatchState twice(base, RepoDirs{admin, nested, common});
  sync(twice, {base}, &dirs, std::nullopt);
  auto snap = snapshot(twice);
  ASSERT_TRUE(snap);
  EXPECT_EQ(std::count_if(snap->followed->begin(), snap->followed->end(),
                          [&](const Followed& f) { return f.git_dir == admin; }),
            1);
}

TEST(RefWatches, ReftableRepository) {
  TempTree t;
  t.file("main/.git/HEAD", "ref: refs/heads/.invalid\n");
  t.dir("main/.git/objects");
  t.dir("main/.git/reftable");
  t.file("main/.git/reftable/tables.list", "");
  t.file("main/.git/config", "[core]\n\trepositoryformatversion = 1\n[extensions]\n\trefStorage = REFTABLE\n");
  const fs::path common = t.root() / "main/.git";
  const fs::path admin = t.dir("main/.git/worktrees/wt/reftable");
  t.file("main/.git/worktrees/wt/HEAD", "ref: refs/heads/.invalid\n");
  t.file("main/.git/worktrees/wt/commondir", "../..\n");
  const fs::path base = t.dir("wt");
  RefWatchState state(base, RepoDirs{admin.parent_path(), base, common});
  EXPECT_EQ(initial_roots(state, nullptr),
            roots({{common / "worktrees", true}, {common / "reftable", false}, {admin, false}}));
  sync(state, {base}, nullptr, std::nullopt);
  ASSERT_TRUE(snapshot(state));
  EXPECT_TRUE(snapshot(state)->followed->at(0).reftable);
}

}  // namespace
}  // namespace quarn_search
