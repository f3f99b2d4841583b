// The index writer's loop: the one thread per shared index that installs pickers, starts and commits
// scans, schedules full rescans and publishes the scanning and watcher status.
//
// `IndexLoop` is the state machine without the thread: `prepare` (start of a turn: sync with the installed
// picker, the wait deadline), `handle` (one command), `on_deadline` (the wait ran out) and
// `recover_from_panic`. `run` drives it from the channel on the writer thread; tests drive it directly with
// a settable clock and captured jobs.
//
// Scan phases: Idle -> Walking (start_scan) -> Committing (matching WalkResult) -> PostScan (commit) ->
// Idle (ScanEnded, or a failed/cancelled walk). Results whose generation or scan id do not match are
// ignored. Rescan requests join into one pending request; it is due at once when immediate, one interval
// after the last scan ended when deferred, or at its rebuild deadline (at least one interval after the
// previous scheduled rebuild started). The interval: the picker's configured one, else 300 s for a snapshot
// without repository and at least 1,000,000 live files, else 30 s.
//
// Watchers: a scan whose configuration asks for one starts a watcher thread first (through the
// environment's starter) and queues its walk only once the watcher reported (`WatcherStarted`), so that no
// change made during the walk goes unseen. The writer installs the reported handle in the picker, replaces
// a watcher that asks for it (`ReplacementWatcher`: a rebuild one interval on, with a new watcher), and
// stops the one of a picker whose first walk failed.
// Git statuses: the commit hands the git status worker its full refresh only when the post-scan job has
// ended (ScanEnded, or the scan was abandoned): the refresh gates nothing, and beside the content index build
// it would take that build's cores and put readiness off by its own processor time.
// Thread-safety: an `IndexLoop` is used by one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarn/core/error/rescan_reason.h"
#include "quarn/core/picker/shared_picker.h"
#include "quarn/core/picker/writer/change_intake.h"
#include "quarn/core/picker/writer/index_command.h"
#include "quarn/core/picker/writer/writer_env.h"

namespace quarn_search {

using WriterTime = WriterClock::TimePoint;

namespace index_loop {
// Whether the calling thread runs an index writer loop (callers that would wait for the writer must not).
bool on_writer_thread();
}  // namespace index_loop

inline constexpr std::chrono::seconds kDefaultRescanInterval{30};
inline constexpr std::chrono::seconds kLargeTreeRescanInterval{300};
inline constexpr std::size_t kLargeTreeFiles = 1000000;

// The rescan interval of a picker (see the file comment).
std::chrono::nanoseconds rescan_interval_of(const FilePicker& picker);

enum class ScanPhase { Idle, Walking, Committing, PostScan };
enum class WatcherPhase { None, Starting, Running };

struct ScanRun {
  std::unique_ptr<PendingChanges> changes;  // batches that arrive during the walk, replayed after the commit
  ScanConfig config;
  std::optional<RepositoryRecord> repository;
  FrecencyHandle frecency;
  PickerMode mode = PickerMode::Editor;
  std::uint64_t scan_id = 0;
  bool first_scan = false;
  bool waiting_for_watcher = false;
  bool scheduled = false;
  bool rebuild = false;
};

struct PendingRescan {
  struct Request {
    std::optional<WriterTime> deadline;
    bool immediate = false;
    bool deferred = false;
    bool rebuild = false;
    RescanReasons reasons;
  };
  std::vector<RescanWaiter> waiters;
  std::optional<WriterTime> last_scan_end;
  std::optional<WriterTime> last_rebuild_start;
  std::optional<Request> request;

  // Adds a request; returns whether one was pending already.
  bool join(RescanReason reason, bool immediate, std::optional<RescanWaiter> waiter);
  // When the pending request comes due (none without one).
  std::optional<WriterTime> due(WriterTime now, std::chrono::nanoseconds interval) const;
  // Moves the rebuild deadline one interval after the last rebuild start (or now).
  void schedule_rebuild(WriterTime now, std::chrono::nanoseconds interval, bool rebuild);
};

struct IndexLoopState {
  ScanPhase phase = ScanPhase::Idle;
  std::optional<ScanRun> run;        // while Walking
  std::uint64_t post_scan_id = 0;    // while PostScan
  std::string base_path;
  PendingRescan rescans;
  ScanSignals signals;
  std::uint64_t generation = 0;
  WatcherPhase watcher = WatcherPhase::None;
  bool replacement_owed = false;
  // The repository the intake and reconcile consult, kept in line with the record it was opened for.
  std::optional<RepositoryRecord> repository;
  std::unique_ptr<RepositoryOps> repository_ops;
  // The committed scan's git status refresh, owed to the worker once the post-scan job ends.
  std::shared_ptr<ScmStatusWorker> owed_git_worker;
  std::shared_ptr<StatusTarget> owed_git_target;
};

class IndexLoop {
 public:
  IndexLoop(std::weak_ptr<SharedPickerInner> shared, WriterEnv env);

  struct Wait {
    bool alive = false;                  // false: the shared state is gone, end the thread
    std::optional<WriterTime> deadline;  // none: wait for a command without limit
  };
  Wait prepare();
  // Dispatches one command, then publishes the status. Returns false when the shared state is gone.
  bool handle(IndexCommand command);
  // The wait's deadline passed: start the due rescan, publish the status.
  bool on_deadline();
  // After an exception escaped a turn: abandon the walk in flight and schedule a rebuild.
  void recover_from_panic();

  // The thread body.
  static void run(std::weak_ptr<SharedPickerInner> shared, picker::writer::Receiver<IndexCommand> commands,
                  WriterEnv env);

  const std::optional<IndexLoopState>& state() const { return state_; }

 private:
  struct Turn;
  void on(Turn& t, picker::writer::NewPicker& c);
  void on(Turn& t, picker::writer::ChangeBatch& c);
  void on(Turn& t, picker::writer::RescanRequest& c);
  void on(Turn& t, picker::writer::ReplacementWatcher& c);
  void on(Turn& t, picker::writer::WatcherStarted& c);
  void on(Turn& t, picker::writer::WalkResult& c);
  void on(Turn& t, picker::writer::PostScanResult& c);
  void on(Turn& t, picker::writer::ScanEnded& c);

  IndexLoopState* sync_state(Turn& t);
  void start_scan(Turn& t, ScanConfig config, FrecencyHandle frecency, PickerMode mode, bool first_scan,
                  std::optional<WriterTime> deadline, bool rebuild);
  void queue_scan_job(Turn& t);
  bool request_rescan(Turn& t, std::uint64_t generation, RescanReason reason, bool immediate,
                      std::optional<RescanWaiter> waiter);
  void start_full_rescan(Turn& t);
  void finish_scan(Turn& t);
  // Hands the git status worker the refresh the last commit owes it, if any.
  void start_owed_git_refresh();
  void schedule_rebuild_after_interval(Turn& t, bool rebuild);
  void rebuild_after_failure(Turn& t);
  void watch_off_adjustment();
  void refresh_watcher_after_scan(Turn& t, bool first_scan);
  // Spawns the watcher thread of the scan starting now; false when none was spawned.
  bool spawn_watcher(Turn& t, const ScanRun& run);
  // Reopens the loop's repository when the record's work tree changed or its git directory vanished.
  WriterRepository refresh_repository(const std::optional<RepositoryRecord>& record);
  // Applies a set outside any lock; a returned reason is joined into the pending rescan.
  void apply_collected(Turn& t, std::unique_ptr<PendingChanges> set, const std::optional<RepositoryRecord>& record,
                       const FrecencyHandle& frecency, PickerMode mode, bool publish, bool request);
  void publish_status(Turn& t);
  void publish_watcher_status(const FilePicker& picker);
  WriterTime now() const { return env_.clock->now(); }

  std::weak_ptr<SharedPickerInner> weak_;
  WriterEnv env_;
  std::optional<IndexLoopState> state_;
  std::uint64_t scan_counter_ = 0;
};

}  // namespace quarn_search
