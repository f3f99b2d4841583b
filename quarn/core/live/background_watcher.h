// The background watcher of one index: the thread "quarn-watcher-own" that owns the index's two
// debouncers (the recursive watch of the base, and a second stream for everything watched outside it),
// keeps their watch sets, and serves the `WatcherCommand`s other threads send when the tree changes shape.
// The debounced events themselves never pass through this thread: each debouncer hands its batches to the
// index writer directly (rescan_tap.h).
//
// Start (`run_watcher_thread`): the index must still exist (otherwise the thread ends without a word);
// the base is validated, the base's repository resolved, both debouncers built and the base watched
// recursively; then the start is reported to the writer with a `BackgroundWatcher` handle, or with the
// error ("Background watcher is stopped" follows a failed start). After that the thread waits for commands
// until the handle is released (`stop`: `retired` raised and the command channel closed), the index is
// gone, or a command fails; a failed command raises `retired` and asks the writer, exactly once, for a
// replacement watcher.
//
// Watch sets (`WatchStream`, `update_watched_paths`): a list of watch operations is filtered against what
// the stream watches already and submitted as one batch; the operations that took effect are recorded in
// the stream's roots (sorted, component-wise, no equal paths). A failed batch is logged ("Failed to watch
// {}: {}" naming the failed path); nothing retries it. Operations after the start go to the outside stream
// only, so the base's recursive watch is never restarted. The restart rounds (`settle_outside_watches`)
// re-synchronise the outside watches after a restart, at most |logs candidates| + roots + 1 times.
//
// Git reference watches (ref_watches.h) keep the git state outside the base in view for the repositories
// that watch subscriptions follow; `RefWatchSync` replaces their synchronisation in tests. `AnnounceGitState`
// clears `announcement_owed` and announces the git state that may have changed unseen (git_changes.h).
//
// Deadlocks: the debouncer threads wait on the writer, so nothing here waits on the writer; the three
// locks of `Watches` (commands, git directories, stream roots) are never nested; listeners are told on the
// callback thread; no destructor joins a thread.
// Thread-safety: `Watches::send_command`, the handle and the per-directory callback may be used from any
// thread; `WatcherLoop` belongs to the watcher thread.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/fswatch/fswatch.h"
#include "quarn/core/error/error.h"
#include "quarn/core/git/git_dirs.h"
#include "quarn/core/git/ref_watches.h"
#include "quarn/core/picker/background_handles.h"
#include "quarn/core/picker/shared_picker.h"
#include "quarn/core/picker/writer/channel.h"
#include "quarn/core/picker/writer/writer_env.h"
#include "quarn/core/live/rescan_tap.h"

namespace quarn_search::live {

namespace fsw = platform::fswatch;

namespace watcher_command {
struct CheckoutAppeared {
  Path work_tree;
};
struct AddRepository {
  Path work_tree;
  Path git_dir;
};
struct WatchGitLogs {
  Path git_dir;
  std::vector<Path> known_work_trees;
};
struct WatchGitInfo {
  Path git_dir;
};
struct RefreshRefWatches {
  std::vector<Path> work_trees;
};
struct SyncRefWatches {
  picker::writer::ReplySender<bool> done;  // released once the watches are in sync (may be empty)
};
struct AnnounceGitState {};
}  // namespace watcher_command

using WatcherCommand =
    std::variant<watcher_command::CheckoutAppeared, watcher_command::AddRepository, watcher_command::WatchGitLogs,
                 watcher_command::WatchGitInfo, watcher_command::RefreshRefWatches,
                 watcher_command::SyncRefWatches, watcher_command::AnnounceGitState>;

// The state of one watcher, shared by its thread, its handle and the per-directory callbacks of walks.
struct Watches {
  std::string base_path;
  std::optional<RepoDirs> repo;
  std::shared_ptr<ref_watches::RefWatchState> refs;  // none when git state is not followed
  std::shared_ptr<std::atomic<bool>> retired = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<GitDirs> git_dirs = std::make_shared<GitDirs>();
  bool watch_git = false;
  // The watcher's stats, git-directory look-ups and canonical forms (null: the real file system).
  platform::fs::FileSystem* files = nullptr;
  std::atomic<bool> follow_up_restarts{false};
  std::atomic<bool> announcement_owed{false};

  // Queues a command; false (the command and any completion sender in it dropped) after `stop`.
  bool send_command(WatcherCommand command);
  // Raises `retired` and closes the command channel; logs "Background file watcher stop signaled".
  void stop();
  void set_sender(picker::writer::Sender<WatcherCommand> sender);

 private:
  std::mutex commands_mu_;
  std::optional<picker::writer::Sender<WatcherCommand>> commands_;
};

// The handle the index writer keeps in the picker; releasing it stops the watcher.
class WatcherHandle final : public BackgroundWatcher {
 public:
  explicit WatcherHandle(std::shared_ptr<Watches> watches) : watches_(std::move(watches)) {}
  ~WatcherHandle() override { stop(); }
  void stop() override { watches_->stop(); }
  std::shared_ptr<GitDirs> git_dirs() const override { return watches_->git_dirs; }
  bool request_ref_watch_sync(picker::writer::ReplySender<bool> done) override;
  bool announce_git_state() override;
  void enable_follow_up_restarts() override;
  std::shared_ptr<walk::DirHook> directory_hook() override;
  std::shared_ptr<Watches> watches() const override { return watches_; }

 private:
  std::shared_ptr<Watches> watches_;
};

// The per-directory callback of one walk: a directory whose checkout has a git directory the registry does
// not know yet (or knows with another identity) is sent to the watcher as `AddRepository`.
void watch_directory(Watches& watches, const Path& dir);

// One OS watch stream and the roots it accepted.
class WatchStream {
 public:
  virtual ~WatchStream() = default;
  // What the OS watcher watches now.
  virtual std::vector<fsw::WatchedRoot> watched() const = 0;
  virtual std::expected<void, fsw::UpdateError> update(std::span<const fsw::WatchOp> ops) = 0;

  // Inserts each root at its sorted place unless an equal path is there.
  void record(std::span<const fsw::WatchedRoot> roots);
  std::vector<fsw::WatchedRoot> roots() const;

 private:
  mutable std::mutex mu_;
  std::vector<fsw::WatchedRoot> roots_;
};

// A stream over a running debouncer (which it owns: releasing the stream stops the debouncer).
std::unique_ptr<WatchStream> debouncer_stream(std::unique_ptr<WatchDebouncer> debouncer);

// Watches one path through the stream and records it. The OS watcher's error unchanged.
std::expected<void, fsw::UpdateError> watch_path(WatchStream& stream, const std::string& path, fsw::Mode mode);
// Filters `ops` against the stream's watched list, submits the rest as one batch and records what took
// effect; true when anything was submitted.
bool update_watched_paths(WatchStream& stream, std::vector<fsw::WatchOp> ops);

// The watch operations of the base's repository at start: its existing git-state directories, then its
// common directory when that is elsewhere.
std::vector<fsw::WatchOp> base_git_watch_ops(const Path& git_dir);

// The git reference watches of the git-status layer: watch operations, the work trees it announces and
// the number of roots it keeps. `focus` names one git directory to look at, none for all.
struct RefWatchUpdate {
  std::vector<fsw::WatchOp> ops;
  std::vector<Path> announced;
  std::size_t root_count = 0;
};
using RefWatchSync = std::function<RefWatchUpdate(const SharedFilePicker& picker, const std::optional<Path>& focus)>;

// What a watcher thread reaches outside itself; `default_hooks` gives the real ones.
struct WatcherHooks {
  // Builds one debouncer with the given `retired` flag. Its failure is reported as `FileSystemWatch`: that
  // variant as it is, any other (a thread that would not start) as a "Generic" watcher error with its text.
  std::function<std::expected<std::unique_ptr<WatchStream>, Error>(std::shared_ptr<std::atomic<bool>> retired)>
      make_stream;
  RefWatchSync ref_sync;
  // Reports the start to the writer (a handle not taken there stops the watcher when released).
  std::function<void(std::expected<std::unique_ptr<BackgroundWatcher>, Error> result)> report_start;
  // Asks the writer for a replacement watcher.
  std::function<void()> request_replacement;
  // Runs before each command is handled (tests make it throw).
  std::function<void(const WatcherCommand& command)> before_command;
  // The watcher's reads of the disk (null: the real file system; it must outlive the watcher).
  platform::fs::FileSystem* files = nullptr;
};

WatcherHooks default_hooks(const WatcherStart& start);

// The watcher thread's command loop state and the watch-set operations it runs.
class WatcherLoop {
 public:
  WatcherLoop(std::shared_ptr<Watches> watches, std::weak_ptr<SharedPickerInner> shared,
              std::unique_ptr<WatchStream> main, std::unique_ptr<WatchStream> outside, RefWatchSync ref_sync);

  void handle(const SharedFilePicker& picker, WatcherCommand command);
  // Tells the listeners about the work trees collected by the last command (unless retired or an
  // announcement is owed) and empties both lists.
  void notify(const SharedFilePicker& picker);

  bool apply_watch_ops(std::vector<fsw::WatchOp> ops);
  void settle_outside_watches(const SharedFilePicker& picker);
  void add_repository_watches(const SharedFilePicker& picker, const Path& work_tree, const Path& git_dir);
  void refresh_ref_watches(const SharedFilePicker& picker, std::vector<Path> work_trees);
  // The scripted synchronisation when there is one, else `ref_watches::sync` over the subscriptions.
  RefWatchUpdate sync_ref_watches(const SharedFilePicker& picker, const std::optional<Path>& focus);

  std::vector<Path>& pending_work_trees() { return pending_; }
  std::vector<Path>& announced_work_trees() { return announced_; }

 private:
  bool under_base(const Path& p) const;

  std::shared_ptr<Watches> watches_;
  std::weak_ptr<SharedPickerInner> shared_;
  std::unique_ptr<WatchStream> main_;
  std::unique_ptr<WatchStream> outside_;
  RefWatchSync ref_sync_;
  std::vector<Path> pending_;
  std::vector<Path> announced_;
};

// The thread body: start sequence, report, command loop.
void run_watcher_thread(WatcherStart start, WatcherHooks hooks);
// Spawns "quarn-watcher-own" running the body; `Error::ThreadStart` when it cannot.
std::expected<void, Error> start_background_watcher(WatcherStart start, WatcherHooks hooks);

// The threads one watched index runs, once its watcher has started:
//   1  "quarn-index-writer"    (quarn/core/picker/writer) intake, pending set and reconcile (this folder)
//   1  "quarn-watcher-own"     (here) both debouncers' watch sets and the WatcherCommands
//   2  "quarn-debounce"        (quarn/debouncer) one per debouncer: the 25 ms tick, batches to the writer
//   2  inotify event threads   (platform/fswatch) one per debouncer: kernel events into its queues
//   1  "quarn-watch-callback"  (quarn/core/watch) watch callbacks and listeners, from the first subscriber
// The git status worker ("quarn-git-status", quarn/core/git) comes with a repository, not with watching.
inline constexpr int kThreadsPerWatchedIndex = 7;

// Makes this layer the process's watcher starter and change intake (`set_watcher_starter`,
// `set_change_intake`): every index that asks for watching from then on gets a background watcher, and
// its change batches are applied in place.
void install_background_watcher();

// Queues a call of the first (keyed) and the second (plain) path-listener set with `path` on the callback
// thread; logs "listeners cannot be notified" when that thread cannot start.
void notify_listeners(SharedPickerInner& shared, const Path& path);
void notify_other_listeners(SharedPickerInner& shared, const Path& path);

}  // namespace quarn_search::live
