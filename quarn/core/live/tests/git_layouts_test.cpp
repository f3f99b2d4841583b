// Git state followed live on the four layouts of a base and its repository: the base is the checkout, a
// folder of a checkout, a linked worktree whose common directory lies outside it, or a checkout holding a
// nested repository the walk finds. Real git commands, the real watcher and a watch subscription on the
// base (only subscriptions make repositories followed).
#include <git2.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "quarn/core/git/tests/git_fixture.h"
#include "quarn/core/log/logger.h"
#include "quarn/core/live/git_changes.h"
#include "quarn/core/live/tests/live_index.h"

namespace quarn_search {
namespace {

using testing::git_ok;
using testing::LiveIndex;
using common::testing::TempTree;
namespace fs = std::filesystem;

constexpr auto kLimit = std::chrono::seconds(30);  // a failure bound only

// Paths a listener set was called with.
class Calls {
 public:
  void add(const fs::path& p) {
    std::lock_guard l(mu_);
    seen_.push_back(p);
    cv_.notify_all();
  }
  bool wait_for(const fs::path& p) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kLimit, [&] { return std::find(seen_.begin(), seen_.end(), p) != seen_.end(); });
  }
  void clear() {
    std::lock_guard l(mu_);
    seen_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<fs::path> seen_;
};

std::optional<std::uint32_t> present_status_of(const SharedFilePicker& shared, const std::string& rel) {
  auto guard = shared.read();
  if (!guard || !*guard) return std::nullopt;
  const IndexSnapshot& s = (*guard)->sync();
  auto pos = s.find_file_by_relative_path(rel);
  if (!pos || s.files->get(*pos).is_deleted()) return std::nullopt;
  return s.files->get(*pos).git_status;
}

// Bounded polls: the watcher's batch, the writer and the status worker each run on their own thread.
template <class F>
bool eventually(F&& done) {
  const auto until = std::chrono::steady_clock::now() + kLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::shared_ptr<live::Watches> watches_of(const SharedFilePicker& shared) {
  auto guard = shared.read();
  if (!guard || !*guard) return nullptr;
  auto* handle = dynamic_cast<live::WatcherHandle*>((*guard)->background_watcher());
  return handle ? handle->watches() : nullptr;
}

bool logged(const log::CaptureForTest& capture, std::string_view text) {
  for (const auto& line : capture.lines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

struct Layout {
  const char* name;
  fs::path base;        // the indexed folder
  fs::path repo;        // where git commands for the index's repository run
  fs::path branch_dir;  // where the branch move runs
  fs::path moved_tree;  // the work tree the branch move is told for
  std::string file;     // a committed file, relative to the base
  bool has_roots;       // whether the ref watches need roots outside the base
};

Layout make_layout(const TempTree& t, int kind) {
  auto commit_all = [](const fs::path& dir) { return git_ok(dir, "git add -A && git commit -qm c"); };
  switch (kind) {
    case 0: {
      const fs::path repo = t.dir("repo");
      t.file("repo/a.txt", "a\n");
      EXPECT_TRUE(git_ok(repo, "git init -q -b main") && commit_all(repo));
      return {"checkout", repo, repo, repo, repo, "a.txt", false};
    }
    case 1: {
      const fs::path repo = t.dir("repo");
      t.file("repo/top.txt", "t\n");
      t.file("repo/sub/a.txt", "a\n");
      EXPECT_TRUE(git_ok(repo, "git init -q -b main") && commit_all(repo));
      return {"subfolder", repo / "sub", repo, repo, repo, "a.txt", true};
    }
    case 2: {
      const fs::path main_tree = t.dir("main");
      t.file("main/a.txt", "a\n");
      EXPECT_TRUE(git_ok(main_tree, "git init -q -b main") && commit_all(main_tree));
      EXPECT_TRUE(git_ok(main_tree, "git worktree add -q -b wt ../wt"));
      const fs::path wt = t.root() / "wt";
      return {"linked worktree", wt, wt, main_tree, wt, "a.txt", true};
    }
    default: {
      const fs::path outer = t.dir("outer");
      t.file("outer/a.txt", "a\n");
      t.file("outer/nested/n.txt", "n\n");
      const fs::path nested = outer / "nested";
      EXPECT_TRUE(git_ok(nested, "git init -q -b main") && commit_all(nested));
      EXPECT_TRUE(git_ok(outer, "git init -q -b main && git add a.txt && git commit -qm c"));
      return {"nested repository", outer, outer, nested, nested, "a.txt", false};
    }
  }
}

TEST(GitLayoutsLive, FollowsEachLayout) {
  for (int kind = 0; kind < 4; ++kind) {
    TempTree t;
    testing::isolate_git(t);
    const Layout l = make_layout(t, kind);
    SCOPED_TRACE(l.name);
    const fs::path exclude = git_dirs::read_common_dir(*git_dirs::find_git_dir(l.repo)) / "info/exclude";
    t.file(fs::relative(exclude, t.root()).string(), "hidden/\n");
    t.file(fs::relative(l.base / "hidden/h.txt", t.root()).string(), "h\n");  // untracked, excluded

    log::CaptureForTest capture(log::Level::Debug);
    LiveIndex index(l.base, true);
    const SharedFilePicker& shared = *index.shared;
    ASSERT_TRUE(eventually([&] { return present_status_of(shared, l.file) == 0u; }));
    ASSERT_FALSE(present_status_of(shared, "hidden/h.txt"));

    Calls first, second;
    auto first_sub = shared.inner()->scoped_listeners->subscribe(l.base, [&](const fs::path& p) { first.add(p); });
    auto second_sub = shared.inner()->path_listeners->subscribe([&](const fs::path& p) { second.add(p); });
    ASSERT_TRUE(shared.inner()->watch_registry->subscribe_within(l.base, "", "", {}, [](auto, const auto&) {}));
    shared.sync_ref_watches();

    // The ref watches: none for a base covering its checkout; the nested repository is followed.
    auto watches = watches_of(shared);
    ASSERT_TRUE(watches && watches->refs);
    auto snap = ref_watches::snapshot(*watches->refs);
    ASSERT_TRUE(snap);
    EXPECT_EQ(!snap->watched_roots->empty(), l.has_roots);
    if (kind == 3) {
      EXPECT_TRUE(std::any_of(snap->followed->begin(), snap->followed->end(),
                              [&](const auto& f) { return f.work_tree == l.branch_dir; }));
    }

    // Edits, staging and commits reach the statuses.
    t.file(fs::relative(l.base / l.file, t.root()).string(), "changed\n");
    ASSERT_TRUE(eventually([&] { return present_status_of(shared, l.file) == GIT_STATUS_WT_MODIFIED; }));
    ASSERT_TRUE(git_ok(l.base, "git add " + l.file));
    ASSERT_TRUE(eventually([&] { return present_status_of(shared, l.file) == GIT_STATUS_INDEX_MODIFIED; }));
    ASSERT_TRUE(git_ok(l.base, "git commit -qm two"));
    ASSERT_TRUE(eventually([&] { return present_status_of(shared, l.file) == 0u; }));

    // A branch move (outside the base where the layout has an outside) reaches the first listener set.
    shared.inner()->watch_registry->dispatcher().flush();
    first.clear();
    ASSERT_TRUE(git_ok(l.branch_dir, "git branch -f moved HEAD"));
    EXPECT_TRUE(first.wait_for(l.moved_tree));

    // `git worktree add` from the repository marks the ref watches stale.
    ASSERT_TRUE(git_ok(l.branch_dir, "git worktree add -q -b extra " + (t.root() / "extra").string()));
    EXPECT_TRUE(eventually([&] { return logged(capture, "Ref watches are stale"); }));
    if (kind == 1) {
      // The first worktree made `worktrees`, missing until now: it is watched.
      EXPECT_TRUE(eventually([&] {
        auto s = ref_watches::snapshot(*watches->refs);
        return s && std::any_of(s->watched_roots->begin(), s->watched_roots->end(),
                                [&](const auto& r) { return r.path == l.repo / ".git/worktrees"; });
      }));
    }

    // A `.git` made in an indexed folder is a new checkout: registered, and its work tree told.
    t.file(fs::relative(l.base / "fresh/f.txt", t.root()).string(), "f\n");
    ASSERT_TRUE(eventually([&] { return present_status_of(shared, "fresh/f.txt").has_value(); }));
    ASSERT_TRUE(git_ok(l.base / "fresh", "git init -q"));
    EXPECT_TRUE(second.wait_for(l.base / "fresh"));
    auto dirs = shared.git_dirs();
    ASSERT_TRUE(dirs);
    EXPECT_TRUE(dirs->find(l.base / "fresh/.git"));

    // An exclude edit walks the tree and indexes what it no longer excludes.
    t.file(fs::relative(exclude, t.root()).string(), "# nothing excluded\n");
    EXPECT_TRUE(eventually([&] { return present_status_of(shared, "hidden/h.txt").has_value(); }));
    EXPECT_TRUE(logged(capture, "Exclude rules changed; walking the tree"));
  }
}

}  // namespace
}  // namespace quarn_search
