// What the index writer reaches outside its own thread: the clock its rescan schedule reads, the pool that
// runs scan and post-scan jobs, the way its thread is started and the way a file watcher is started. The
// defaults are the real ones; tests replace them to drive the writer deterministically (a settable clock,
// jobs captured instead of run, a thread start that fails).
//
// The file watcher lives in the watching layer above this one: it installs its starter once per process
// (`set_watcher_starter`); without one, indexes are not watched.
// Thread-safety: an environment is set on a shared state before its writer starts and read-only afterwards;
// the process-wide starter may be set and read from any thread.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/fs/fs.h"
#include "quarn/core/error/error.h"
#include "quarn/core/git/repository.h"
#include "quarn/core/picker/picker_types.h"
#include "quarn/core/walk/walk_base.h"

namespace quarn_search {

struct ScanJob;
struct PostScanJob;

class WriterClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~WriterClock() = default;
  virtual TimePoint now() const = 0;
};

class ScanJobs {
 public:
  virtual ~ScanJobs() = default;
  // Queue the job without waiting; its outcome reaches the writer as commands.
  virtual void queue_scan(ScanJob job) = 0;
  virtual void spawn_post_scan(PostScanJob job) = 0;
};

class SharedPickerInner;

// What a watcher thread is given at its start. It reports back to the writer of `shared` with the
// generation and scan id (`IndexCommand::WatcherStarted`, `IndexCommand::ReplacementWatcher`).
struct WatcherStart {
  std::weak_ptr<SharedPickerInner> shared;
  std::string base_path;
  std::optional<RepositoryRecord> repository;  // none with the disable-git switch
  IgnoreOptions ignore;
  PickerMode mode = PickerMode::Editor;
  bool enable_root_scan = false;
  bool enable_home_scan = false;
  std::uint64_t generation = 0;
  std::uint64_t scan_id = 0;
  bool announcement_owed = false;  // started together with a rescan
  std::string trace_id;
};

// Starts a detached watcher thread; `Error::ThreadStart` when the thread cannot be started.
using StartWatcher = std::function<std::expected<void, Error>(WatcherStart start)>;

void set_watcher_starter(StartWatcher starter);
StartWatcher watcher_starter();

struct WriterEnv {
  std::shared_ptr<const WriterClock> clock;
  std::shared_ptr<ScanJobs> jobs;
  // Starts a detached thread named "quarn-index-writer" running `body`; `Error::ThreadStart` when it cannot.
  std::function<std::expected<void, Error>(std::function<void()> body)> start_thread;
  // Empty: this process has no watching layer and no index is watched.
  StartWatcher start_watcher;
  // Null: change batches are dropped (full rescans still bring the index up to date).
  std::shared_ptr<class ChangeIntake> intake;
  // The writer's own check that the repository's git directory is still there (null: the real file
  // system; it must outlive the writer).
  platform::fs::FileSystem* files = nullptr;
};

// The steady clock, the background pool, a real detached thread, the process's watcher starter and change
// intake.
WriterEnv default_writer_env();

}  // namespace quarn_search
