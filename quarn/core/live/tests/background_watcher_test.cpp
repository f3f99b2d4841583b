// The background watcher: watch-set maintenance on a scripted stream, the per-directory callback, and the
// watcher thread's start, stop and failure paths (fake streams), then one run over real inotify streams.
#include "quarn/core/live/background_watcher.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "common/testing/temp_tree.h"
#include "quarn/core/log/logger.h"
#include "quarn/core/live/tests/late_writer.h"

namespace quarn_search::live {
namespace {

namespace fs = std::filesystem;
using quarn_debouncer::CreateKind;
using quarn_debouncer::EventKind;
using quarn_debouncer::RemoveKind;
using quarn_debouncer::RenameMode;
using testing::has;
using testing::LateWriter;

// Tests the watcher in layers: first the watch-set code called directly on a stream that records
// every list it gets, then the thread functions with hooks that supply fake streams and collect
// reports, and last a real debouncer over a temporary directory. Reports cross from the watcher's
// thread to the test through a shared object with its own lock. Waits on that object and on log
// lines end after the 20 seconds below, so a missing report fails the test instead of hanging it.
constexpr auto kWait = std::chrono::seconds(20);

// A stream that records what it is asked and fails where the test says.
class ScriptedStream final : public WatchStream {
 public:
  // Returns a copy made under the lock, so the caller's vector stays valid when a later update
  // grows `have_`.
  std::vector<fsw::WatchedRoot> watched() const override {
    std::lock_guard l(mu_);
    return have_;
  }
  // Applies the operations in order up to `fail_at_`, then reports the refused one. With five
  // operations and `fail_at_` 2, operations 0 and 1 enter `have_`, and the error carries the path
  // of operation 2 and the index 2. A test that sets `fail_at_` must submit more operations than
  // that number, because `ops[n]` is read for the error.
  std::expected<void, fsw::UpdateError> update(std::span<const fsw::WatchOp> ops) override {
    std::lock_guard l(mu_);
    // Recorded before the outcome is decided, so `submitted()` counts lists that fail as well.
    submitted_.emplace_back(ops.begin(), ops.end());
    const std::size_t n = fail_at_ ? std::min(*fail_at_, ops.size()) : ops.size();
    // Entries are appended without merging, so a path watched again in another mode is listed
    // twice.
    for (std::size_t i = 0; i < n; ++i) have_.push_back({ops[i].path, ops[i].mode});
    if (!fail_at_) return {};
    fsw::Error e;
    e.kind = fsw::ErrorKind::limit_reached;
    e.paths = {ops[n].path};
    return std::unexpected(fsw::UpdateError{e, n});
  }
  // This setter and `have` write without the lock, so they belong in the set-up, before another
  // thread uses the stream.
  void fail_at(std::optional<std::size_t> i) { fail_at_ = i; }
  void have(std::vector<fsw::WatchedRoot> roots) { have_ = std::move(roots); }
  std::vector<std::vector<fsw::WatchOp>> submitted() const {
    std::lock_guard l(mu_);
    return submitted_;
  }

 private:
  // Mutable because the const readers lock it too.
  mutable std::mutex mu_;
  std::vector<fsw::WatchedRoot> have_;
  std::vector<std::vector<fsw::WatchOp>> submitted_;
  // Index of the operation to refuse in every list; empty accepts everything.
  std::optional<std::size_t> fail_at_;
};

// The path goes in exactly as written, so a row can pass "/o//a/" to test how spellings are
// compared.
fsw::WatchOp nr(const std::string& p) { return fsw::WatchOp::watch(p, fsw::Mode::non_recursive); }

// Matches a substring of any captured line, so callers can give just the fixed part of a message.
// It checks neither the order nor the number of matches.
bool logged(const log::CaptureForTest& logs, std::string_view text) {
  for (const auto& l : logs.lines())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

TEST(WatchSet, UpdateFiltersSubmitsOnceAndRecordsWhatTookEffect) {
  struct Row {
    const char* name;
    std::vector<fsw::WatchedRoot> have;
    std::vector<fsw::WatchOp> ops;
    std::optional<std::size_t> fail_at;
    // Expected return value, and whether one list reached the stream. It is true even for the row
    // whose list fails part way.
    bool submitted;
    // Expected `s.roots()`, which is not the same as `watched()`: in the first row the stream
    // holds /o/a but nothing is recorded. The order is sorted, so /o/d comes before /o/e although
    // /o/e was submitted first.
    std::vector<std::string> recorded;
    const char* warn;
  };
  // In the first row both spellings of /o/a match the watch already held, so nothing is left to
  // submit. The second shows that the mode is compared along with the path. In the third, /o/e and
  // /o/d take effect, /o/c is refused, and /o/b and /o/a after it must not be recorded.
  const std::vector<Row> rows = {
      {"known operations change nothing", {{"/o/a", fsw::Mode::non_recursive}}, {nr("/o/a"), nr("/o//a/")}, {}, false, {}, nullptr},
      {"another mode is submitted", {{"/o/a", fsw::Mode::recursive}}, {nr("/o/a")}, {}, true, {"/o/a"}, nullptr},
      {"failure at the third of five",
       {},
       {nr("/o/e"), nr("/o/d"), nr("/o/c"), nr("/o/b"), nr("/o/a")},
       2,
       true,
       {"/o/d", "/o/e"},
       "Failed to watch /o/c: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    log::CaptureForTest logs(log::Level::Warn);
    ScriptedStream s;
    s.have(row.have);
    s.fail_at(row.fail_at);
    EXPECT_EQ(update_watched_paths(s, row.ops), row.submitted);
    // One list carries all the operations, and a failure in the middle must not cause the rest to
    // be submitted again.
    EXPECT_EQ(s.submitted().size(), row.submitted ? 1u : 0u);
    std::vector<std::string> recorded;
    for (const auto& r : s.roots()) recorded.push_back(r.path);
    EXPECT_EQ(recorded, row.recorded);
    // A row without an expected text demands silence at this level, so a needless warning fails it
    // too.
    if (row.warn) EXPECT_TRUE(logged(logs, row.warn));
    else EXPECT_TRUE(logs.lines().empty());
  }
}

// A `WatcherLoop` over two scripted streams, used on the test's own thread so that each call's
// effect can be checked as soon as it returns. Only the second stream, for watches outside the
// base, stays reachable.
struct LoopFixture {
  explicit LoopFixture(RefWatchSync sync) {
    watches->base_path = tree.dir("base").string();
    watches->watch_git = true;
    auto m = std::make_unique<ScriptedStream>();
    auto o = std::make_unique<ScriptedStream>();
    // Taken before the move below: the loop owns the stream afterwards, so this pointer is good
    // only while the loop lives.
    outside = o.get();
    // The loop gets a weak handle, so the fixture's `shared` is what keeps the index alive.
    loop.emplace(watches, shared.weaken(), std::move(m), std::move(o), std::move(sync));
  }
  common::testing::TempTree tree;
  SharedFilePicker shared = SharedFilePicker::make();
  std::shared_ptr<Watches> watches = std::make_shared<Watches>();
  ScriptedStream* outside = nullptr;
  // Optional so that the constructor can fill in `watches` first. Declared last, so it is
  // destroyed before the tree and the index it works on.
  std::optional<WatcherLoop> loop;
};

TEST(WatchSet, RestartRoundsStopAtTheirLimit) {
  // A sync that keeps two roots and produces a new watch every time: the stream never settles.
  int calls = 0;
  // The call number goes into the path (r1, r2, r3), so no round finds its watch already held and
  // each one has something new to submit.
  LoopFixture f([&](const SharedFilePicker&, const std::optional<Path>&) {
    ++calls;
    return RefWatchUpdate{{nr("/elsewhere/r" + std::to_string(calls))}, {}, 2};
  });
  log::CaptureForTest logs(log::Level::Warn);
  // Without this flag a submitted list would ask for no further round; the second half of the test
  // leaves it at its default to show that.
  f.watches->follow_up_restarts = true;
  f.loop->settle_outside_watches(f.shared);
  // Three syncs and three submissions: the loop gives up after the third round and logs a warning
  // instead of running on.
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(f.outside->submitted().size(), 3u);
  EXPECT_TRUE(logged(logs, "Watches outside the tree kept changing while their stream restarted"));
  EXPECT_TRUE(logged(logs, "rounds=3"));

  // Before the walk began, a submitted list restarts nothing.
  LoopFixture quiet([&](const SharedFilePicker&, const std::optional<Path>&) {
    return RefWatchUpdate{{nr("/elsewhere/q")}, {}, 0};
  });
  EXPECT_FALSE(quiet.loop->apply_watch_ops({nr("/elsewhere/x")}));
}

TEST(WatchSet, RepositoryOutsideTheBaseGetsItsStateWatchedAndItsWorkTreeNotified) {
  LoopFixture f({});
  const fs::path git_dir = f.tree.dir("elsewhere/repo.git");
  f.tree.dir("elsewhere/repo.git/logs");
  f.tree.dir("elsewhere/repo.git/info");
  // The checkout lies inside the base while its git directory lies outside, so the recursive watch
  // on the base would miss changes to the git state.
  const fs::path work_tree = f.tree.dir("base/sub");
  f.loop->add_repository_watches(f.shared, work_tree, git_dir);
  const auto submitted = f.outside->submitted();
  ASSERT_EQ(submitted.size(), 1u);
  std::vector<std::string> paths;
  for (const auto& op : submitted[0]) {
    paths.push_back(op.path);
    EXPECT_TRUE(op.follow) << op.path << ": a git directory made again is watched again";
  }
  // Comparing whole vectors fixes the order as well: the git directory first, then its subfolders.
  EXPECT_EQ(paths, (std::vector<std::string>{git_dir.string(), (git_dir / "logs").string(), (git_dir / "info").string()}));
  // The work tree is queued although only watches for the git directory were submitted.
  EXPECT_EQ(f.loop->pending_work_trees(), std::vector<Path>{work_tree});

  // Inside the base, the recursive watch covers it: nothing is submitted.
  LoopFixture inside({});
  const fs::path inner = inside.tree.dir("base/nested/.git");
  inside.tree.dir("base/nested/.git/logs");
  inside.loop->add_repository_watches(inside.shared, inside.tree.root() / "base/nested", inner);
  EXPECT_TRUE(inside.outside->submitted().empty());
}

TEST(WatchSet, DirectoryCallbackAddsEachRepositoryIdentityOnce) {
  common::testing::TempTree tree;
  const fs::path real_git = tree.dir("store/wt.git");
  const fs::path checkout = tree.dir("base/linked");
  // A `.git` file holding a "gitdir:" line is how git links a checkout to a git directory kept
  // elsewhere. HEAD and objects are created in the target so that it passes for a git directory,
  // which the empty store/not-git does not.
  tree.file("base/linked/.git", "gitdir: " + real_git.string() + "\n");
  tree.file("store/wt.git/HEAD", "ref: refs/heads/main\n");
  tree.dir("store/wt.git/objects");
  tree.dir("base/plain");
  // A `.git` file steering to a directory that is no git directory is not followed.
  const fs::path steered = tree.dir("base/steered");
  tree.file("base/steered/.git", "gitdir: " + tree.dir("store/not-git").string() + "\n");

  auto watches = std::make_shared<Watches>();
  watches->base_path = tree.dir("base").string();
  watches->watch_git = true;
  // No watcher thread runs here: the test keeps the receiving end and drains the queued commands
  // itself after the callbacks.
  auto [tx, rx] = picker::writer::channel<WatcherCommand>();
  watches->set_sender(std::move(tx));
  WatcherHandle handle(watches);
  auto hook = handle.directory_hook();
  // The first call enters the git directory in `git_dirs`; the two repeats find it there and send
  // nothing, so one command is left for three calls.
  for (int i = 0; i < 3; ++i) (*hook)(checkout);
  (*hook)(tree.root() / "base/plain");
  (*hook)(steered);

  std::vector<watcher_command::AddRepository> added;
  while (auto c = rx.try_receive()) added.push_back(std::get<watcher_command::AddRepository>(*c));
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].work_tree, checkout);
  // Both sides are made canonical because the same directory may be spelled differently, for
  // example through a symlink.
  EXPECT_EQ(fs::canonical(added[0].git_dir), fs::canonical(real_git));
  EXPECT_TRUE(watches->git_dirs->find(added[0].git_dir).has_value());

  // Without git watching the callback finds nothing.
  auto off = std::make_shared<Watches>();
  watch_directory(*off, checkout);
  EXPECT_EQ(off->git_dirs->size(), 0u);
}

// ---- the thread ----

// Records the watcher thread's reports; the handle it receives is kept until the test drops it.
struct Reports {
  std::mutex mu;
  std::condition_variable cv;
  // The outer optional is empty until a report arrives; the inner value is then either the running
  // watcher or the reason it did not start.
  std::optional<std::expected<std::unique_ptr<BackgroundWatcher>, Error>> start;
  int replacements = 0;

  // `done` runs with `mu` held, so it can read the fields but must not lock again. The result is
  // false when the time runs out first.
  template <class P>
  bool wait(P done) {
    std::unique_lock l(mu);
    return cv.wait_for(l, kWait, done);
  }
};

// Start settings and hooks for a watcher thread over an empty temporary base. The hooks hold
// `reports` by shared pointer, so a thread that outlives the fixture still has a valid place to
// report to.
struct ThreadFixture {
  ThreadFixture() {
    start.shared = shared.inner();
    start.base_path = tree.dir("base").string();
    start.ignore.disable_git = true;
    hooks.make_stream = [](std::shared_ptr<std::atomic<bool>>) -> std::expected<std::unique_ptr<WatchStream>, Error> {
      return std::unique_ptr<WatchStream>(new ScriptedStream());
    };
    hooks.report_start = [r = reports](std::expected<std::unique_ptr<BackgroundWatcher>, Error> result) {
      std::lock_guard l(r->mu);
      r->start = std::move(result);
      r->cv.notify_all();
    };
    hooks.request_replacement = [r = reports] {
      std::lock_guard l(r->mu);
      ++r->replacements;
      r->cv.notify_all();
    };
  }
  common::testing::TempTree tree;
  SharedFilePicker shared = SharedFilePicker::make();
  std::shared_ptr<Reports> reports = std::make_shared<Reports>();
  WatcherStart start;
  WatcherHooks hooks;
};

// Polls, since a new log line wakes nobody. The text is looked up before the clock is checked, so
// a line already present succeeds at once.
bool wait_logged(const log::CaptureForTest& logs, std::string_view text) {
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (!logged(logs, text)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(WatcherThread, StartFailuresAreReportedAndEndTheThread) {
  struct Row {
    const char* name;
    std::function<void(ThreadFixture&)> setup;
    // Part of the reported error's debug text; a fragment is enough.
    const char* error;
  };
  const std::vector<Row> rows = {
      {"root refused", [](ThreadFixture& f) { f.start.base_path = "/"; }, "FilesystemRoot"},
      {"debouncer refused",
       [](ThreadFixture& f) {
         f.hooks.make_stream = [](auto) -> std::expected<std::unique_ptr<WatchStream>, Error> {
           return std::unexpected(Error::FileSystemWatch{{"Generic", "no inotify", {}}});
         };
       },
       R"(FileSystemWatch(Error { kind: Generic, message: "no inotify", paths: [] }))"},
      {"debouncer thread refused: a watcher error with the thread's text",
       [](ThreadFixture& f) {
         f.hooks.make_stream = [](auto) -> std::expected<std::unique_ptr<WatchStream>, Error> {
           // Reported as a `FileSystemWatch` error that keeps only the message, so callers see one
           // kind of error whether the watcher or its thread could not start.
           return std::unexpected(Error::ThreadStart{IoError::custom("Resource temporarily unavailable", EAGAIN)});
         };
       },
       R"(FileSystemWatch(Error { kind: Generic, message: "Resource temporarily unavailable", paths: [] }))"},
      {"set-up throws",
       [](ThreadFixture& f) {
         // The exception must not leave the thread function; it is caught there and reported as
         // `ThreadPanic`.
         f.hooks.make_stream = [](auto) -> std::expected<std::unique_ptr<WatchStream>, Error> {
           throw std::runtime_error("boom");
         };
       },
       "ThreadPanic"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    log::CaptureForTest logs(log::Level::Info);
    ThreadFixture f;
    row.setup(f);
    // Called directly rather than on a new thread, so the report is complete on return and needs
    // no wait or lock.
    run_watcher_thread(f.start, f.hooks);
    ASSERT_TRUE(f.reports->start.has_value());
    ASSERT_FALSE(f.reports->start->has_value());
    EXPECT_NE(f.reports->start->error().debug().find(row.error), std::string::npos) << f.reports->start->error().debug();
    EXPECT_TRUE(logged(logs, "Background watcher is stopped"));
  }

  // The index is gone before the thread runs: no report and no log line.
  log::CaptureForTest logs(log::Level::Trace);
  ThreadFixture f;
  std::weak_ptr<SharedPickerInner> weak = f.shared.inner();
  f.start.shared = weak;
  // Replacing the picker drops the fixture's strong reference to the old index, so the weak
  // pointer in `start` has expired when the thread function runs.
  f.shared = SharedFilePicker::make();
  run_watcher_thread(f.start, f.hooks);
  EXPECT_FALSE(f.reports->start.has_value());
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find("background_watcher"), std::string::npos) << l;
}

TEST(WatcherThread, StopEndsTheThreadAndLaterCommandsAreDropped) {
  log::CaptureForTest logs(log::Level::Info);
  ThreadFixture f;
  ASSERT_TRUE(start_background_watcher(f.start, f.hooks).has_value());
  ASSERT_TRUE(f.reports->wait([&] { return f.reports->start.has_value(); }));
  ASSERT_TRUE(f.reports->start->has_value());
  // The first star opens the optional and the second the result; the test then owns the watcher
  // and decides when it stops.
  std::unique_ptr<BackgroundWatcher> handle = std::move(**f.reports->start);
  EXPECT_TRUE(logged(logs, "File watcher initialized with single recursive watch on " + f.start.base_path));

  // A sync request is served: its completion sender is released.
  auto [done, wait] = picker::writer::oneshot<bool>();
  ASSERT_TRUE(handle->request_ref_watch_sync(std::move(done)));
  // An empty result is the success here: the sender was dropped without a value, which ends the
  // wait.
  EXPECT_FALSE(wait.wait().has_value());

  handle->stop();
  EXPECT_TRUE(logged(logs, "Background file watcher stop signaled"));
  // `stop` only signals, so the end of the thread has to be waited for.
  EXPECT_TRUE(wait_logged(logs, "Background watcher is stopped"));
  auto [late, late_wait] = picker::writer::oneshot<bool>();
  EXPECT_FALSE(handle->request_ref_watch_sync(std::move(late)));
  // A refused request must release its sender too, or its caller would wait forever.
  EXPECT_FALSE(late_wait.wait().has_value());
  // A requested stop is not a failure, so no replacement is asked for.
  EXPECT_EQ(f.reports->replacements, 0);
}

TEST(WatcherThread, AThrowingCommandAsksForExactlyOneReplacement) {
  log::CaptureForTest logs(log::Level::Info);
  ThreadFixture f;
  // Throws ahead of the command's own handling, so any command will do to bring the thread down.
  f.hooks.before_command = [](const WatcherCommand&) { throw std::runtime_error("handler failed"); };
  ASSERT_TRUE(start_background_watcher(f.start, f.hooks).has_value());
  ASSERT_TRUE(f.reports->wait([&] { return f.reports->start.has_value(); }));
  std::unique_ptr<BackgroundWatcher> handle = std::move(**f.reports->start);
  // Several commands are sent so that those after the first failure get the chance to ask for a
  // second replacement, which must not happen.
  for (int i = 0; i < 3; ++i) handle->announce_git_state();
  ASSERT_TRUE(wait_logged(logs, "Background watcher is stopped"));
  EXPECT_EQ(f.reports->replacements, 1);
  EXPECT_TRUE(logged(logs, "A task of the watcher's thread panicked; rebuilding with a new watcher"));
}

TEST(WatcherThread, RealStreamsDeliverTheTreesChangesToTheWriter) {
  ThreadFixture f;
  // Shared with the debouncer threads, which may outlive the test by one tick.
  auto late = std::make_shared<LateWriter>();
  LateWriter& writer = *late;
  // Puts a real debouncer over inotify in place of the fake stream, with its batches going to the
  // recording writer instead of an index.
  f.hooks.make_stream = [late](std::shared_ptr<std::atomic<bool>> retired)
      -> std::expected<std::unique_ptr<WatchStream>, Error> {
    SubmitChanges submit = [late](std::vector<StampedEvent> events) { return late->fn()(std::move(events)); };
    auto made = create_debouncer_with(std::move(submit), std::move(retired));
    if (!made) return std::unexpected(made.error());
    return debouncer_stream(std::move(*made));
  };
  const fs::path base = f.start.base_path;
  const std::string b = base.string();
  ASSERT_TRUE(start_background_watcher(f.start, f.hooks).has_value());
  ASSERT_TRUE(f.reports->wait([&] { return f.reports->start.has_value(); }));
  ASSERT_TRUE(f.reports->start->has_value());
  std::unique_ptr<BackgroundWatcher> handle = std::move(**f.reports->start);

  std::ofstream(base / "a.txt") << "a";
  // Each step waits for its event before the next change, because the debouncer holds events for
  // 50 ms and could fold a quick create and rename together.
  writer.until(has(EventKind::create_of(CreateKind::File), {b + "/a.txt"}));
  fs::rename(base / "a.txt", base / "b.txt");
  // The OS watcher's results reach the debouncer as separate From and To events sharing a tracker;
  // it has to join them into this one.
  writer.until(has(EventKind::modify_name(RenameMode::Both), {b + "/a.txt", b + "/b.txt"}));
  fs::create_directories(base / "p/q");
  // Written straight after its folders are made, so the file may exist before p/q is watched and
  // must be reported all the same.
  std::ofstream(base / "p/q/f") << "f";
  writer.until(has(EventKind::create_of(CreateKind::File), {b + "/p/q/f"}));
  fs::remove_all(base / "p");
  writer.until(has(EventKind::remove_of(RemoveKind::Folder), {b + "/p"}));

  // The base itself removed and made again: its path is watched again and the new tree reported.
  fs::remove_all(base);
  writer.until(has(EventKind::remove_of(RemoveKind::Folder), {b}));
  fs::create_directories(base / "n");
  std::ofstream(base / "n/new.txt") << "n";
  const auto back = writer.until(has(EventKind::create_of(CreateKind::File), {b + "/n/new.txt"}));
  EXPECT_TRUE(has(EventKind::create_of(CreateKind::Folder), {b})(back)) << LateWriter::render(back);
  // A change made after the new tree was reported shows that the base is really watched again and
  // was not merely scanned once.
  std::ofstream(base / "later.txt") << "l";
  writer.until(has(EventKind::create_of(CreateKind::File), {b + "/later.txt"}));
  handle.reset();
}

}  // namespace
}  // namespace quarn_search::live
