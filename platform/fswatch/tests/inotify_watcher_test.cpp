// The inotify watcher against the real kernel, in temporary folders. Absence of an event is checked with a
// marker: a later change that must be reported; since one inotify queue keeps its order, anything not seen
// before the marker was not reported.
#include "platform/fswatch/fswatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "common/testing/temp_tree.h"

namespace platform::fswatch {
namespace {

namespace fs = std::filesystem;

// Paths of a scratch tree as the strings the watcher reports.
class TempDir {
 public:
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  const std::string& path() const { return path_; }

 private:
  common::testing::TempTree tree_{"fswatch-test"};
  std::string path_ = tree_.root().string();
};

void touch(const std::string& path) { std::ofstream(path) << "x"; }

class Collector {
 public:
  Handler handler() {
    return [this](std::vector<Result> results) {
      std::lock_guard lock(mu_);
      for (auto& r : results) got_.push_back(std::move(r));
      cv_.notify_all();
    };
  }

  // Waits (bounded) for an event naming `path` and returns every result received up to and including it.
  std::vector<Result> until(const std::string& path, std::chrono::seconds patience = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    size_t scanned = 0;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      for (; scanned < got_.size(); ++scanned) {
        const auto* e = std::get_if<Event>(&got_[scanned]);
        if (e == nullptr) continue;
        for (const auto& p : e->paths) {
          if (p != path) continue;
          std::vector<Result> out(got_.begin(), got_.begin() + static_cast<long>(scanned) + 1);
          got_.erase(got_.begin(), got_.begin() + static_cast<long>(scanned) + 1);
          return out;
        }
      }
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
        ADD_FAILURE() << "no event for " << path;
        return std::move(got_);
      }
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Result> got_;
};

bool mentions(const std::vector<Result>& results, const std::string& path) {
  for (const auto& r : results) {
    if (const auto* e = std::get_if<Event>(&r)) {
      for (const auto& p : e->paths)
        if (p == path) return true;
    }
  }
  return false;
}

// The results as text, for failure messages.
std::string describe(const std::vector<Result>& results) {
  std::string out;
  for (const auto& r : results) {
    const auto* e = std::get_if<Event>(&r);
    if (e == nullptr) {
      out += " error(" + std::get<Error>(r).message + ")";
      continue;
    }
    out += " " + std::to_string(static_cast<int>(e->kind)) + (e->rescan ? "!" : "") + "[";
    for (const auto& p : e->paths) out += p.substr(p.rfind('/') + 1) + " ";
    out += "]";
  }
  return out;
}

std::optional<Event> find(const std::vector<Result>& results, EventKind kind) {
  for (const auto& r : results)
    if (const auto* e = std::get_if<Event>(&r); e != nullptr && e->kind == kind) return *e;
  return std::nullopt;
}

struct Fixture {
  TempDir dir;
  Collector events;
  std::unique_ptr<Watcher> watcher;

  Fixture() {
    auto w = make_inotify_watcher(events.handler());
    EXPECT_TRUE(w.has_value());
    watcher = std::move(*w);
  }
  std::expected<void, UpdateError> apply(std::vector<WatchOp> ops) { return watcher->update(ops); }
};

TEST(InotifyWatcher, NonRecursiveSeesOnlyDirectEntries) {
  Fixture f;
  fs::create_directory(f.dir / "sub");
  ASSERT_TRUE(f.apply({WatchOp::watch(f.dir.path(), Mode::non_recursive)}));
  touch(f.dir / "sub/hidden");
  touch(f.dir / "a");
  const auto got = f.events.until(f.dir / "a");
  EXPECT_FALSE(mentions(got, f.dir / "sub/hidden"));
  EXPECT_EQ(find(got, EventKind::created)->paths, std::vector<std::string>{f.dir / "a"});
}

// A burst is read in chunks with pauses between them; nothing of it may be lost or mangled on the way, and
// an event after it is still reported.
TEST(InotifyWatcher, ABurstIsReportedWholeAndWatchingGoesOnAfterIt) {
  Fixture f;
  fs::create_directory(f.dir / "sub");
  ASSERT_TRUE(f.apply({WatchOp::watch(f.dir.path(), Mode::recursive)}));
  constexpr int kFiles = 3000;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = f.dir / ("sub/f" + std::to_string(i));
    ::close(::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  }
  fs::rename(f.dir / "sub/f0", f.dir / "sub/moved");
  auto got = f.events.until(f.dir / "sub/moved");
  std::set<std::string> created;
  for (const auto& r : got) {
    ASSERT_TRUE(std::holds_alternative<Event>(r)) << describe({r});
    const auto& e = std::get<Event>(r);
    EXPECT_FALSE(e.rescan);
    if (e.kind == EventKind::created) created.insert(e.paths.front());
  }
  EXPECT_EQ(created.size(), static_cast<size_t>(kFiles));
  EXPECT_EQ(find(got, EventKind::renamed)->paths, (std::vector<std::string>{f.dir / "sub/f0", f.dir / "sub/moved"}));
  touch(f.dir / "after");
  EXPECT_TRUE(mentions(f.events.until(f.dir / "after"), f.dir / "after"));
}

TEST(InotifyWatcher, RecursiveFollowsNewFoldersWithoutMissingEarlyEntries) {
  Fixture f;
  fs::create_directories(f.dir / "old/deep");
  ASSERT_TRUE(f.apply({WatchOp::watch(f.dir.path(), Mode::recursive)}));
  touch(f.dir / "old/deep/x");
  f.events.until(f.dir / "old/deep/x");
  // Entries made right after their folder, before any watch on it can exist, are still reported.
  fs::create_directories(f.dir / "n1/n2/n3");
  touch(f.dir / "n1/n2/n3/early");
  const auto early = f.events.until(f.dir / "n1/n2/n3/early");
  for (const auto& r : early) {
    const auto* e = std::get_if<Event>(&r);
    if (e == nullptr || e->kind != EventKind::created) continue;
    EXPECT_EQ(e->is_dir, e->paths[0] != f.dir / "n1/n2/n3/early") << e->paths[0];
  }
  touch(f.dir / "n1/n2/n3/later");
  f.events.until(f.dir / "n1/n2/n3/later");
}

TEST(InotifyWatcher, RenamesArePairedAndMovedFoldersFollowed) {
  Fixture f;
  fs::create_directories(f.dir / "in/d");
  fs::create_directories(f.dir.path() + "-outside");
  ASSERT_TRUE(f.apply({WatchOp::watch(f.dir.path(), Mode::recursive)}));
  fs::rename(f.dir / "in/d", f.dir / "moved");
  auto got = f.events.until(f.dir / "moved");
  auto renamed = find(got, EventKind::renamed);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->paths, (std::vector<std::string>{f.dir / "in/d", f.dir / "moved"}));
  touch(f.dir / "moved/inside");
  f.events.until(f.dir / "moved/inside");

  // A folder moved out of the tree is no longer watched.
  fs::rename(f.dir / "moved", f.dir.path() + "-outside/d");
  f.events.until(f.dir / "moved");
  touch(f.dir.path() + "-outside/d/ghost");
  touch(f.dir / "marker");
  got = f.events.until(f.dir / "marker");
  for (const auto& r : got) {
    if (const auto* e = std::get_if<Event>(&r)) {
      for (const auto& p : e->paths) EXPECT_EQ(p.find("ghost"), std::string::npos) << p;
    }
  }
  fs::remove_all(f.dir.path() + "-outside");
}

TEST(InotifyWatcher, SharedDescriptorsOutliveOneOwner) {
  Fixture f;
  fs::create_directories(f.dir / "inner");
  ASSERT_TRUE(f.apply({WatchOp::watch(f.dir / "inner", Mode::non_recursive), WatchOp::watch(f.dir.path(), Mode::recursive)}));
  ASSERT_TRUE(f.apply({WatchOp::unwatch(f.dir.path())}));
  touch(f.dir / "inner/still");
  f.events.until(f.dir / "inner/still");
  touch(f.dir / "top");  // the outer root is gone
  ASSERT_TRUE(f.apply({WatchOp::watch(f.dir.path(), Mode::non_recursive)}));
  touch(f.dir / "marker");
  const auto got = f.events.until(f.dir / "marker");
  EXPECT_FALSE(mentions(got, f.dir / "top"));
}

TEST(InotifyWatcher, ModeChanges) {
  Fixture f;
  fs::create_directories(f.dir / "sub");
  ASSERT_TRUE(f.apply({WatchOp::watch(f.dir.path(), Mode::non_recursive)}));
  ASSERT_TRUE(f.apply({WatchOp::watch(f.dir.path(), Mode::recursive)}));
  touch(f.dir / "sub/now");
  f.events.until(f.dir / "sub/now");
  ASSERT_TRUE(f.apply({WatchOp::watch(f.dir.path(), Mode::non_recursive)}));
  touch(f.dir / "sub/not");
  touch(f.dir / "marker");
  EXPECT_FALSE(mentions(f.events.until(f.dir / "marker"), f.dir / "sub/not"));
}

TEST(InotifyWatcher, WatchedFolderGone) {
  Fixture f;
  fs::create_directories(f.dir / "root/sub");
  fs::create_directories(f.dir / "other");
  ASSERT_TRUE(f.apply({WatchOp::watch(f.dir / "root", Mode::recursive), WatchOp::watch(f.dir / "other", Mode::non_recursive)}));
  using R = WatchedRoot;
  EXPECT_EQ(f.watcher->roots(), (std::vector<R>{{f.dir / "other", Mode::non_recursive}, {f.dir / "root", Mode::recursive}}));
  fs::remove_all(f.dir / "root");
  auto got = f.events.until(f.dir / "root");
  ASSERT_TRUE(find(got, EventKind::folder_gone));
  EXPECT_TRUE(mentions(got, f.dir / "root/sub"));  // the subfolder went first
  EXPECT_EQ(std::get<Event>(got.back()).kind, EventKind::folder_gone);
  fs::rename(f.dir / "other", f.dir / "other2");
  got = f.events.until(f.dir / "other");
  EXPECT_EQ(std::get<Event>(got.back()).kind, EventKind::folder_gone);
  EXPECT_TRUE(std::get<Event>(got.back()).is_dir);
  // A root moved away is no longer listed (a deleted one leaves once the kernel drops its watch).
  for (const auto& r : f.watcher->roots()) EXPECT_NE(r.path, f.dir / "other");
  touch(f.dir / "other2/after-move");
  // Gone roots can still be unwatched; a new folder at the old path can be watched afresh.
  EXPECT_TRUE(f.apply({WatchOp::unwatch(f.dir / "root"), WatchOp::unwatch(f.dir / "other")}));
  fs::create_directories(f.dir / "root");
  ASSERT_TRUE(f.apply({WatchOp::watch(f.dir / "root", Mode::non_recursive)}));
  EXPECT_EQ(f.watcher->roots(), (std::vector<R>{{f.dir / "root", Mode::non_recursive}}));
  touch(f.dir / "root/again");
  EXPECT_FALSE(mentions(f.events.until(f.dir / "root/again"), f.dir / "other2/after-move"));
}

// Polls a state no event announces (what the watcher lists), bounded.
template <class Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool lists(const Watcher& w, const std::string& path) {
  for (const auto& r : w.roots())
    if (r.path == path) return true;
  return false;
}

// A root that follows its path is watched again when a folder is back at the path, however it left and
// came back, whether the watcher looked before or after it came back; the folders it waited on above the
// path report nothing.
TEST(InotifyWatcher, AFollowingRootIsWatchedAgainWhenItsFolderComesBack) {
  struct Case {
    const char* name;
    const char* root;  // below the scratch folder
    std::function<void(const TempDir&, const std::string& root)> leave;
    std::function<void(const TempDir&, const std::string& root)> come_back;
    bool look_first;  // wait until the watcher has taken the root as gone before it comes back
  };
  const Case cases[] = {
      {"deleted, then made again", "root",
       [](const TempDir&, const std::string& root) { fs::remove_all(root); },
       [](const TempDir&, const std::string& root) { fs::create_directories(root + "/sub"); touch(root + "/sub/early"); },
       true},
      {"deleted and made again at once", "root",
       [](const TempDir&, const std::string& root) { fs::remove_all(root); },
       [](const TempDir&, const std::string& root) { fs::create_directories(root + "/sub"); touch(root + "/sub/early"); },
       false},
      {"deleted with the folders above it, then made again", "p/q/root",
       [](const TempDir& d, const std::string&) { fs::remove_all(d / "p"); },
       [](const TempDir&, const std::string& root) { fs::create_directories(root + "/sub"); touch(root + "/sub/early"); },
       true},
      {"moved away, then another folder moved in", "root",
       [](const TempDir& d, const std::string& root) { fs::rename(root, d / "away"); },
       [](const TempDir& d, const std::string& root) {
         fs::create_directories(d / "staged/sub");
         touch(d / "staged/sub/early");
         fs::rename(d / "staged", root);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const std::string root = f.dir / c.root;
    fs::create_directories(root + "/sub");
    ASSERT_TRUE(f.apply({WatchOp::watch(root, Mode::recursive, true)}));
    c.leave(f.dir, root);
    auto got = f.events.until(root);
    ASSERT_TRUE(find(got, EventKind::folder_gone)) << describe(got);
    if (c.look_first) {
      ASSERT_TRUE(eventually([&] { return !lists(*f.watcher, root); }));
    }
    touch(f.dir / "noise");
    c.come_back(f.dir, root);
    got = f.events.until(root + "/sub/early");
    const auto back = find(got, EventKind::created);
    ASSERT_TRUE(back) << describe(got);
    EXPECT_EQ(back->paths, std::vector<std::string>{root}) << describe(got);
    EXPECT_TRUE(back->is_dir);
    EXPECT_TRUE(lists(*f.watcher, root));
    touch(root + "/sub/later");
    if (fs::exists(f.dir / "away")) touch(f.dir / "away/ghost");
    for (auto& r : f.events.until(root + "/sub/later")) got.push_back(std::move(r));
    EXPECT_FALSE(mentions(got, f.dir / "noise")) << describe(got);
    EXPECT_FALSE(mentions(got, f.dir / "away/ghost")) << describe(got);
  }
}

// Without the switch a remade folder stays unwatched; a following root that is unwatched while it waits
// stops following; watching a following root's path again while it is missing fails and leaves it waiting.
TEST(InotifyWatcher, FollowingIsChosenPerRootAndEndsWithUnwatch) {
  Fixture f;
  for (const char* d : {"plain", "unwatched", "kept", "marker"}) fs::create_directories(f.dir / d);
  ASSERT_TRUE(f.apply({WatchOp::watch(f.dir / "plain", Mode::recursive),
                       WatchOp::watch(f.dir / "unwatched", Mode::recursive, true),
                       WatchOp::watch(f.dir / "kept", Mode::non_recursive, true),
                       WatchOp::watch(f.dir / "marker", Mode::non_recursive)}));
  for (const char* d : {"plain", "unwatched", "kept"}) {
    fs::remove_all(f.dir / d);
    f.events.until(f.dir / d);
    ASSERT_TRUE(eventually([&] { return !lists(*f.watcher, f.dir / d); }));
  }
  ASSERT_TRUE(f.apply({WatchOp::unwatch(f.dir / "unwatched")}));
  auto again = f.apply({WatchOp::watch(f.dir / "kept", Mode::non_recursive, true)});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().error.kind, ErrorKind::path_not_found);
  for (const char* d : {"plain", "unwatched", "kept"}) {
    fs::create_directories(f.dir / d);
    touch(f.dir / d + "/x");
  }
  f.events.until(f.dir / "kept/x");
  touch(f.dir / "kept/y");
  touch(f.dir / "marker/m");
  const auto got = f.events.until(f.dir / "marker/m");
  EXPECT_TRUE(mentions(got, f.dir / "kept/y"));
  for (const char* d : {"plain/x", "unwatched/x"}) EXPECT_FALSE(mentions(got, f.dir / d)) << describe(got);
  using R = WatchedRoot;
  EXPECT_EQ(f.watcher->roots(), (std::vector<R>{{f.dir / "kept", Mode::non_recursive}, {f.dir / "marker", Mode::non_recursive}}));
}

TEST(InotifyWatcher, UpdateErrorsNameTheFailedOperation) {
  Fixture f;
  touch(f.dir / "file");
  struct Case {
    WatchOp op;
    ErrorKind kind;
    int errnum;
  };
  const Case cases[] = {
      {WatchOp::watch(f.dir / "missing", Mode::recursive), ErrorKind::path_not_found, 0},
      {WatchOp::watch(f.dir / "file", Mode::non_recursive), ErrorKind::io, ENOTDIR},
      {WatchOp::watch("relative", Mode::non_recursive), ErrorKind::invalid_config, 0},
      {WatchOp::unwatch(f.dir / "never"), ErrorKind::watch_not_found, 0},
  };
  for (const auto& c : cases) {
    auto r = f.apply({WatchOp::watch(f.dir.path(), Mode::non_recursive), c.op, WatchOp::unwatch(f.dir.path())});
    ASSERT_FALSE(r) << c.op.path;
    EXPECT_EQ(r.error().failed, 1u);
    EXPECT_EQ(r.error().error.kind, c.kind);
    EXPECT_EQ(r.error().error.errnum, c.errnum);
    EXPECT_EQ(r.error().error.paths, std::vector<std::string>{c.op.path});
    // The operation before the failure took effect, the one after did not.
    ASSERT_TRUE(f.apply({WatchOp::unwatch(f.dir.path())}));
  }
}


TEST(InotifyWatcher, RenameOfAFolderWatchedTwiceInsideTheTree) {
  Fixture f;
  fs::create_directories(f.dir / "a/inner");
  // inner is its own (non-recursive) root and also part of the recursive tree: one shared descriptor.
  ASSERT_TRUE(f.apply({WatchOp::watch(f.dir.path(), Mode::recursive), WatchOp::watch(f.dir / "a/inner", Mode::non_recursive)}));
  fs::rename(f.dir / "a/inner", f.dir / "a/renamed");
  auto got = f.events.until(f.dir / "a/renamed");
  // The new name is part of the recursive tree; the old root reports nothing more after it is gone.
  touch(f.dir / "a/renamed/file");
  for (auto& r : f.events.until(f.dir / "a/renamed/file")) got.push_back(std::move(r));
  int gone = 0;
  for (const auto& r : got) {
    const auto* e = std::get_if<Event>(&r);
    if (e == nullptr) continue;
    if (e->kind == EventKind::folder_gone) {
      EXPECT_EQ(e->paths, std::vector<std::string>{f.dir / "a/inner"});
      ++gone;
    } else if (gone > 0) {
      for (const auto& p : e->paths) EXPECT_EQ(p.find("inner"), std::string::npos) << p;
    }
  }
  EXPECT_EQ(gone, 1);
  ASSERT_TRUE(find(got, EventKind::renamed));
  EXPECT_EQ(find(got, EventKind::renamed)->paths, (std::vector<std::string>{f.dir / "a/inner", f.dir / "a/renamed"}));
  EXPECT_TRUE(f.apply({WatchOp::unwatch(f.dir / "a/inner")}));
}

// The kernel queues a rename's IN_MOVED_TO (in the parent) before the moved folder's IN_MOVE_SELF, and the
// watcher may read the first and watch the folder under its new name in between: the IN_MOVE_SELF then
// arrives on the new watch. It must not be taken for the folder moving away again. The window is widened
// by other inotify instances watching the parent (the kernel queues to each of them in between), and the
// rename is repeated many times; every write inside the moved folder must be reported.
TEST(InotifyWatcher, WritesInsideAFolderJustMovedInAreReported) {
  Fixture f;
  fs::create_directories(f.dir / "p0/sub");
  ASSERT_TRUE(f.apply({WatchOp::watch(f.dir.path(), Mode::recursive)}));
  std::vector<int> others;
  for (int i = 0; i < 64; ++i) {
    const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) break;
    if (::inotify_add_watch(fd, f.dir.path().c_str(), IN_MOVED_TO | IN_MOVED_FROM | IN_MOVE_SELF) < 0) {
      ::close(fd);
      break;
    }
    others.push_back(fd);
  }
  const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int iterations = 0;
  for (int i = 0; i < 5000 && std::chrono::steady_clock::now() < stop; ++i, ++iterations) {
    const std::string from = f.dir / ("p" + std::to_string(i % 2));
    const std::string to = f.dir / ("p" + std::to_string((i + 1) % 2));
    fs::rename(from, to);
    const auto moved = f.events.until(to, std::chrono::seconds(5));
    ASSERT_TRUE(mentions(moved, to)) << "iteration " << i;
    const std::string file = to + "/sub/f" + std::to_string(i);
    touch(file);
    const auto got = f.events.until(file, std::chrono::seconds(5));
    ASSERT_TRUE(mentions(got, file)) << "iteration " << i << ":" << describe(got);
    for (const auto& r : got) {
      if (const auto* e = std::get_if<Event>(&r); e != nullptr && e->kind == EventKind::folder_gone) {
        for (const auto& p : e->paths) ASSERT_NE(p.rfind(to, 0), 0u) << "iteration " << i << ": " << p;
      }
    }
    fs::remove(file);
  }
  for (int fd : others) ::close(fd);
  RecordProperty("iterations", iterations);
  EXPECT_GT(iterations, 0);
}

TEST(InotifyWatcher, KernelQueueOverflowBecomesRescan) {
  long max_queued = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_queued;
  if (max_queued <= 0 || max_queued > 200000) GTEST_SKIP() << "kernel queue too large to fill quickly";
  TempDir dir;
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false, rescan = false;
  auto watcher = make_inotify_watcher([&](std::vector<Result> results) {
    std::unique_lock lock(mu);
    if (!entered) {
      // Hold the watcher's thread here so that the kernel queue fills up behind it.
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    for (const auto& r : results) {
      if (const auto* e = std::get_if<Event>(&r); e != nullptr && e->rescan && e->paths.empty()) rescan = true;
    }
    cv.notify_all();
  });
  ASSERT_TRUE(watcher);
  const std::vector<WatchOp> ops{WatchOp::watch(dir.path(), Mode::non_recursive)};
  ASSERT_TRUE((*watcher)->update(ops));
  touch(dir / "first");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return entered; }));
  }
  for (long i = 0; i < max_queued; ++i) touch(dir / std::to_string(i));  // at least two events each
  {
    std::unique_lock lock(mu);
    release = true;
    cv.notify_all();
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return rescan; }));
  }
}

}  // namespace
}  // namespace platform::fswatch
