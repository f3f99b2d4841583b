/*
 * Turns commands and elapsed deadlines into scans of one shared picker. `run` asks `prepare` how
 * long to wait, then passes the received command to `handle` or the timeout to `on_deadline`.
 * Walks, watcher starts and post-scan work are handed to the environment, and their results come
 * back as later commands carrying a generation and mostly a scan id. The handlers meet in
 * `state_`, which belongs to one picker generation and is rebuilt when `sync_state` finds another.
 * A request made during a scan stays pending in `rescans` until `finish_scan` returns the phase to
 * Idle and calls `start_full_rescan`.
 */
#include "quarn/core/picker/writer/index_loop.h"

#include <fmt/format.h>

#include "common/path/path.h"
#include "platform/fs/file_type.h"
#include "quarn/core/git/repository.h"
#include "quarn/core/log/logger.h"
#include "quarn/core/picker/scan.h"

namespace quarn_search {

namespace {

constexpr std::string_view kLoopTarget = "quarn_search::watch::index_loop";
constexpr std::string_view kWriterTarget = "quarn_search::watch::writer";
constexpr std::string_view kPickerTarget = "quarn_search::file_picker";

// Set by `run` on entry and not cleared, so the thread keeps counting as a writer thread after
// `run` returns.
thread_local bool t_on_writer_thread = false;

}  // namespace

bool index_loop::on_writer_thread() { return t_on_writer_thread; }

// Reads the picker's current snapshot, so callers hold a guard while calling. A configured
// interval wins over the size rule; with a repository, even 2,000,000 live files give 30 s, while
// without one 999,999 give 30 s and 1,000,000 give 300 s.
std::chrono::nanoseconds rescan_interval_of(const FilePicker& picker) {
  if (picker.options().rescan_interval) return *picker.options().rescan_interval;
  const IndexSnapshot& s = picker.sync();
  if (!s.repository && s.live_file_count >= kLargeTreeFiles) return kLargeTreeRescanInterval;
  return kDefaultRescanInterval;
}

// ---- PendingRescan ----

bool PendingRescan::join(RescanReason reason, bool immediate, std::optional<RescanWaiter> waiter) {
  // Stored before the pending check, so a waiter that joins an existing request is kept as well;
  // `start_full_rescan` takes the whole list at once.
  if (waiter) waiters.push_back(std::move(*waiter));
  if (!request) {
    request.emplace();
    request->immediate = immediate;
    request->deferred = !immediate;
    request->reasons.insert(reason);
    return false;
  }
  // The flags add up and neither clears the other, so a request can be immediate and deferred at
  // once; `due` then picks the earlier time.
  request->reasons.insert(reason);
  if (immediate) request->immediate = true;
  else request->deferred = true;
  return true;
}

// Takes the earliest of the times that apply. With a 30 s interval, a last scan that ended at 100
// s, now at 110 s and a deadline of 120 s, a deferred request gives 130 s, so the result is 120 s;
// an immediate flag would make it 110 s. Before a scan has ended, a deferred request is due now.
std::optional<WriterTime> PendingRescan::due(WriterTime now, std::chrono::nanoseconds interval) const {
  if (!request) return std::nullopt;
  std::optional<WriterTime> at;
  auto take = [&](WriterTime t) { at = at ? std::min(*at, t) : t; };
  if (request->immediate) take(now);
  if (request->deferred) take(last_scan_end ? *last_scan_end + interval : now);
  if (request->deadline) take(*request->deadline);
  return at;
}

// Scheduling again can bring a deadline forward but not push it back. With a 30 s interval and a
// last rebuild start at 100 s, the candidate is 130 s when now is 110 s, and 140 s when now is 140
// s. A `rebuild` flag once set survives later calls that pass false.
void PendingRescan::schedule_rebuild(WriterTime now, std::chrono::nanoseconds interval, bool rebuild) {
  const WriterTime candidate = last_rebuild_start ? std::max(*last_rebuild_start + interval, now) : now;
  if (!request) request.emplace();
  if (!request->deadline) request->deadline = candidate;
  else request->deadline = std::min(*request->deadline, candidate);
  if (rebuild) request->rebuild = true;
  if (*request->deadline > now) {
    QLOG_WARN(kLoopTarget, "Rebuilding the index one rescan interval after the last rebuild started");
  }
}

// ---- IndexLoop ----

struct IndexLoop::Turn {
  // A strong reference held for one turn, so the shared state cannot be destroyed under a handler.
  // Between turns the loop has just `weak_`, and waiting on the channel does not keep the shared
  // state alive.
  std::shared_ptr<SharedPickerInner> shared;
};

IndexLoop::IndexLoop(std::weak_ptr<SharedPickerInner> shared, WriterEnv env)
    : weak_(std::move(shared)), env_(std::move(env)) {}

// Returns the state for the installed picker, or null when there is none. On a generation change
// the old state is dropped whole, with its run, pending rescan and waiters, so a pointer obtained
// earlier must not be used after a call that may replace it.
IndexLoopState* IndexLoop::sync_state(Turn& t) {
  auto guard = t.shared->picker.read();
  if (!guard) {
    state_.reset();
    return nullptr;
  }
  if (state_ && state_->generation == guard->generation()) return &*state_;
  state_.emplace();
  state_->base_path = guard->base_path();
  state_->signals = guard->signals();
  state_->generation = guard->generation();
  return &*state_;
}

IndexLoop::Wait IndexLoop::prepare() {
  Turn t{weak_.lock()};
  if (!t.shared) return {};
  std::optional<std::chrono::nanoseconds> interval;
  bool stopped = false;
  {
    auto guard = t.shared->picker.read();
    if (guard) {
      interval = rescan_interval_of(*guard);
      stopped = guard->monitor_stopped();
    }
  }
  Wait w{true, std::nullopt};
  // Without a picker nothing can come due, so the loop waits for a command without limit.
  if (!interval) return w;
  IndexLoopState* st = sync_state(t);
  if (!st) return w;
  if (stopped) watch_off_adjustment();
  // A deadline is given in the Idle phase alone. During a scan `start_full_rescan` would return
  // without consuming the request, and an overdue deadline would wake the loop again and again;
  // `finish_scan` checks the schedule instead.
  if (st->phase == ScanPhase::Idle && !st->signals.is_cancelled()) w.deadline = st->rescans.due(now(), *interval);
  return w;
}

bool IndexLoop::handle(IndexCommand command) {
  Turn t{weak_.lock()};
  if (!t.shared) return false;
  std::visit([&](auto& c) { on(t, c); }, command);
  // Runs even when the handler ignored its command as stale, so the published flags follow
  // `state_` after each turn.
  publish_status(t);
  return true;
}

bool IndexLoop::on_deadline() {
  Turn t{weak_.lock()};
  if (!t.shared) return false;
  // Checks the due time again itself, so a wake-up that comes too early starts nothing and the
  // next `prepare` computes a new wait.
  start_full_rescan(t);
  publish_status(t);
  return true;
}

void IndexLoop::recover_from_panic() {
  Turn t{weak_.lock()};
  if (!t.shared) return;
  rebuild_after_failure(t);
}

void IndexLoop::run(std::weak_ptr<SharedPickerInner> shared, picker::writer::Receiver<IndexCommand> commands,
                    WriterEnv env) {
  t_on_writer_thread = true;
  IndexLoop loop(std::move(shared), std::move(env));
  for (;;) {
    try {
      const Wait w = loop.prepare();
      if (!w.alive) return;
      std::optional<picker::writer::Clock::time_point> deadline;
      if (w.deadline) {
        // The schedule's clock may not be the channel's: wait for the time left.
        const auto left = std::max(*w.deadline - loop.now(), std::chrono::steady_clock::duration::zero());
        // An overdue deadline becomes a wait of zero rather than a negative one. If the schedule's
        // clock reads 100 s and the deadline is 104 s, the channel waits until 4 s from its own
        // now.
        deadline = picker::writer::Clock::now() + left;
      }
      auto received = commands.receive_until(deadline);
      if (std::holds_alternative<picker::writer::Disconnected>(received)) return;
      const bool alive = std::holds_alternative<picker::writer::Timeout>(received)
                             ? loop.on_deadline()
                             : loop.handle(std::move(std::get<IndexCommand>(received)));
      if (!alive) return;
    } catch (...) {
      // An exception must not leave the loop, since no further command would then be handled.
      // Recovery takes locks and starts scans, so it can throw too; it is tried a second time, and
      // if that fails the next turn begins with whatever state is left.
      QLOG_ERROR(kWriterTarget, "The index's loop panicked; rescanning");
      try {
        loop.recover_from_panic();
      } catch (...) {
        QLOG_ERROR(kWriterTarget, "Recovering the index panicked; rescanning after the interval");
        try {
          loop.recover_from_panic();
        } catch (...) {
        }
      }
    }
  }
}

// ---- commands ----

void IndexLoop::on(Turn& t, picker::writer::NewPicker& c) {
  std::unique_ptr<FilePicker> picker = std::move(c.picker);
  const ScanSignals signals = picker->signals();
  const std::string base = picker->base_path();
  // Raised before the picker is installed, so a reader that finds the new picker does not take its
  // still empty index for a finished one.
  signals.walk_active->store(true, std::memory_order_release);
  signals.scanning->store(true, std::memory_order_release);
  std::unique_ptr<FilePicker> previous;
  {
    auto guard = t.shared->picker.write();
    previous = guard.replace(std::move(picker));
  }
  // The old picker is destroyed after the write lock is released, so its teardown does not hold up
  // readers.
  previous.reset();
  // A fresh state for the new generation. Results still under way for the previous picker carry
  // its generation and are ignored when they arrive.
  state_.emplace();
  state_->base_path = base;
  state_->signals = signals;
  state_->generation = signals.generation;
  // Answers once the picker is installed, without waiting for the first scan.
  c.ack.send(true);
  start_scan(t, std::move(c.config), std::move(c.frecency), c.mode, true, std::nullopt, false);
}

void IndexLoop::on(Turn& t, picker::writer::ChangeBatch& c) {
  IndexLoopState* st = sync_state(t);
  if (!st || st->generation != c.generation || st->signals.is_cancelled()) return;  // the reply closes unanswered
  if (!env_.intake) {
    // No watching layer: the next full rescan picks the changes up.
    QLOG_DEBUG(kLoopTarget, "Change batch not applied in place", {{"events", c.events.size()}});
    return;
  }
  const bool walking = st->phase == ScanPhase::Walking && st->run;
  if (walking) {
    ScanRun& run = *st->run;
    // Created with the first batch of a walk. A walk without changes leaves it null, and
    // `apply_collected` then returns at once.
    if (!run.changes) run.changes = env_.intake->new_set(st->base_path);
    // Uses the repository discovered for this walk, because the picker's snapshot keeps the
    // previous record until the commit.
    const WriterRepository repo = refresh_repository(run.repository);
    env_.intake->collect(*run.changes, t.shared, std::move(c.events), repo);
  } else {
    FrecencyHandle frecency;
    PickerMode mode = PickerMode::Editor;
    std::optional<RepositoryRecord> record;
    bool present = false;
    {
      // Copies what the batch needs and releases the lock before collecting and applying, which
      // are handed the shared state themselves.
      auto guard = t.shared->picker.read();
      if (guard) {
        present = true;
        if (c.frecency_override) {
          frecency = c.frecency_override->frecency;
          mode = c.frecency_override->mode;
        } else {
          frecency = guard->frecency();
          mode = guard->mode();
        }
        record = guard->sync().repository;
      }
    }
    if (present) {
      auto set = env_.intake->new_set(st->base_path);
      const WriterRepository repo = refresh_repository(record);
      env_.intake->collect(*set, t.shared, std::move(c.events), repo);
      apply_collected(t, std::move(set), record, frecency, mode, true, true);
    }
  }
  // False tells the sender that the batch is held until the walk in progress has ended.
  if (c.reply) c.reply.send(!walking);
}

// The returned pointers refer into `state_` and hold until the next refresh or state change. A
// record whose repository could not be opened leaves `repository_ops` null, so the next call with
// a record tries to open it again. A missing record closes an open repository.
WriterRepository IndexLoop::refresh_repository(const std::optional<RepositoryRecord>& record) {
  if (!state_) return {};
  IndexLoopState& st = *state_;
  bool replace = true;
  if (st.repository && st.repository_ops) {
    const bool git_dir_there =
        platform::fs::file_type(platform::fs::or_system(env_.files), st.repository->git_dir.c_str()).has_value();
    if (git_dir_there && record &&
        common::path::equal(st.repository->work_tree.native(), record->work_tree.native())) {
      replace = false;
    }
  } else if (!record && !st.repository) {
    replace = false;
  }
  if (replace) {
    // The old handle is kept until the new one has been opened, then released.
    std::unique_ptr<RepositoryOps> previous = std::move(st.repository_ops);
    st.repository = record;
    if (record) st.repository_ops = libgit2_status::open_repository(record->work_tree);
    previous.reset();
  }
  if (!st.repository || !st.repository_ops) return {};
  return {&*st.repository, st.repository_ops.get()};
}

void IndexLoop::apply_collected(Turn& t, std::unique_ptr<PendingChanges> set,
                                const std::optional<RepositoryRecord>& record, const FrecencyHandle& frecency,
                                PickerMode mode, bool publish, bool request) {
  if (!set || !env_.intake || !state_) return;
  const WriterRepository repo = refresh_repository(record);
  const std::uint64_t generation = state_->generation;
  const auto reason = env_.intake->apply(t.shared, frecency, mode, std::move(set), publish, repo);
  if (!reason || !state_) return;
  // With `request` set, the rescan may start right away if the loop is idle and it is due. The
  // walk handler passes false: it is still committing, and the reason waits in the schedule for
  // `finish_scan`.
  if (request) {
    request_rescan(t, generation, *reason, false, std::nullopt);
  } else {
    state_->rescans.join(*reason, false, std::nullopt);
  }
}

void IndexLoop::on(Turn& t, picker::writer::RescanRequest& c) {
  // `started` is true when this call itself began a scan; a request that joined or has to wait
  // answers false.
  const bool started = request_rescan(t, c.generation, c.reason, c.immediate, std::move(c.waiter));
  if (c.reply) c.reply.send(started);
}

void IndexLoop::on(Turn& t, picker::writer::ReplacementWatcher& c) {
  IndexLoopState* st = sync_state(t);
  if (!st || st->generation != c.generation || st->signals.is_cancelled()) return;
  std::unique_ptr<BackgroundWatcher> watcher;
  {
    auto guard = t.shared->picker.write();
    if (guard) {
      // The watcher is taken out under the write lock but stopped after its release. The rebuild
      // is scheduled before the status is published, because an owed replacement without a
      // deadline is logged there as an error.
      watcher = guard->take_background_watcher();
      st->watcher = WatcherPhase::None;
      st->replacement_owed = true;
      st->rescans.schedule_rebuild(now(), rescan_interval_of(*guard.get()), false);
      publish_watcher_status(*guard.get());
    }
  }
  if (watcher) {
    watcher->stop();
    watcher.reset();
  }
  start_full_rescan(t);
}

void IndexLoop::on(Turn& t, picker::writer::WatcherStarted& c) {
  IndexLoopState* st = sync_state(t);
  if (!st || st->generation != c.generation) return;  // a handle in `c` stops its watcher when released
  // Noted before the result is examined: the held-back walk has to be queued whether the watcher
  // started or failed, otherwise the scan would stay in Walking.
  const bool waiting = st->phase == ScanPhase::Walking && st->run && st->run->scan_id == c.scan_id;
  if (!c.result) {
    QLOG_ERROR(kLoopTarget, "failed to initialize background watcher", {{"e", c.result.error()}});
    if (st->watcher == WatcherPhase::Starting) {
      st->watcher = WatcherPhase::None;
      st->replacement_owed = false;
    }
  } else if (st->watcher == WatcherPhase::Starting) {
    std::unique_ptr<BackgroundWatcher> handle = std::move(*c.result);
    {
      auto guard = t.shared->picker.write();
      // The picker may have been cancelled or its monitoring stopped while the watcher was
      // starting, so both are checked again under the write lock.
      if (guard && !guard->is_cancelled()) {
        if (guard->monitor_stopped()) {
          st->watcher = WatcherPhase::None;
          st->replacement_owed = false;
          publish_watcher_status(*guard.get());
        } else if (!guard->has_background_watcher()) {
          BackgroundWatcher* installed = handle.get();
          guard->set_background_watcher(std::move(handle));
          st->watcher = WatcherPhase::Running;
          st->replacement_owed = false;
          publish_watcher_status(*guard.get());
          installed->request_ref_watch_sync({});
        }
      }
    }
    // Empty if the watcher was installed; otherwise this releases it outside the lock.
    handle.reset();
  }
  if (waiting) queue_scan_job(t);
}

void IndexLoop::on(Turn& t, picker::writer::WalkResult& c) {
  IndexLoopState* st = sync_state(t);
  if (!st || st->generation != c.generation) return;
  if (st->phase != ScanPhase::Walking || !st->run || st->run->scan_id != c.scan_id) return;
  // Leaving Walking makes a repeated result for the same scan id be ignored. As the phase is not
  // Idle either, a rescan scheduled below cannot start before `finish_scan`.
  st->phase = ScanPhase::Committing;
  ScanRun run = std::move(*st->run);
  st->run.reset();
  const ScanSignals signals = st->signals;
  const bool cancelled = signals.is_cancelled();

  if (!c.outcome) {
    if (!cancelled) {
      // A failed first walk schedules a rebuild. With no earlier scheduled rebuild its deadline is
      // now, so `finish_scan` starts it directly; if that one fails as well, the next waits one
      // interval from its start.
      if (run.first_scan) {
        auto guard = t.shared->picker.write();
        std::unique_ptr<BackgroundWatcher> watcher;
        if (guard) {
          watcher = guard->take_background_watcher();
          st->watcher = WatcherPhase::None;
          st->replacement_owed = false;
          publish_watcher_status(*guard.get());
        }
        // Unlocks first, so the watcher is released without the picker's lock held.
        guard.unlock();
        watcher.reset();
        // An index whose first walk failed would otherwise stay empty with nothing to retry it.
        schedule_rebuild_after_interval(t, false);
      } else {
        // The previous index stays installed, so the batches held back during the walk are applied
        // to it; dropping them with the run would lose those changes.
        apply_collected(t, std::move(run.changes), SharedFilePicker(t.shared).repository_record(), run.frecency,
                        run.mode, true, false);
        refresh_watcher_after_scan(t, false);
        // Just a rebuild that had a deadline is put back on the schedule here; other failed
        // rescans add no new request.
        if (run.scheduled) schedule_rebuild_after_interval(t, run.rebuild);
      }
    }
    publish_status(t);
    // Cleared before `finish_scan`, which may start the next scan and raise the flag again;
    // clearing it afterwards would hide that walk.
    signals.walk_active->store(false, std::memory_order_release);
    finish_scan(t);
    return;
  }
  if (cancelled) {
    QLOG_INFO(kLoopTarget, "scan cancelled between walk and commit, discarding");
    signals.walk_active->store(false, std::memory_order_release);
    finish_scan(t);
    return;
  }

  std::unique_ptr<IndexSnapshot> previous;
  std::shared_ptr<ScmStatusWorker> git_worker;
  {
    auto guard = t.shared->picker.write();
    if (!guard) {
      // `finish_scan` can take the picker's read lock, so the write lock has to go first.
      guard.unlock();
      finish_scan(t);
      return;
    }
    // The replaced snapshot is kept for the comparison with the new one below and freed after the
    // last guard is gone.
    previous = guard->commit_scan(std::move(*c.outcome));
    if (guard->sync().repository) git_worker = guard->git_worker();
  }
  if (git_worker) {
    st->owed_git_worker = std::move(git_worker);
    st->owed_git_target = SharedFilePicker(t.shared).status_target(run.frecency.slot);
  }
  // Replayed after the commit, because the walk may have read a path before it changed; applied
  // earlier, the changes would be overwritten by the walk's outcome.
  apply_collected(t, std::move(run.changes), SharedFilePicker(t.shared).repository_record(), run.frecency, run.mode,
                  false, false);
  if (!run.first_scan) {
    t.shared->watch_registry->queue_events(st->base_path,
                                           {watch::WatchEvent{st->base_path, std::nullopt, watch::WatchEventKind::Rescan}});
  }
  refresh_watcher_after_scan(t, run.first_scan);
  st->phase = ScanPhase::PostScan;
  // `PostScanResult` and `ScanEnded` are accepted for this id alone.
  st->post_scan_id = c.scan_id;
  publish_status(t);

  PostScanJob job;
  job.shared = t.shared;
  job.cancelled = signals.cancelled;
  job.generation = c.generation;
  job.scan_id = c.scan_id;
  job.warmup = run.config.warmup;
  job.content_indexing = run.config.content_indexing;
  {
    auto guard = t.shared->picker.read();
    if (guard) job.snapshot = guard->acquire_post_scan_snapshot();
  }
  signals.walk_active->store(false, std::memory_order_release);
  {
    auto guard = t.shared->picker.read();
    if (guard) {
      // Compares the old and new snapshots so the job learns which files did not change.
      job.known_text = file_picker::unchanged_files(*previous, guard->sync());
      job.trace_id = guard->trace_id();
    }
  }
  previous.reset();
  env_.jobs->spawn_post_scan(std::move(job));
}

void IndexLoop::on(Turn& t, picker::writer::PostScanResult& c) {
  IndexLoopState* st = sync_state(t);
  if (!st || st->generation != c.generation) return;
  if (st->phase != ScanPhase::PostScan || st->post_scan_id != c.scan_id) return;
  auto guard = t.shared->picker.write();
  // Does not end the scan: the phase stays PostScan until `ScanEnded` arrives.
  if (guard && !guard->is_cancelled()) guard->set_bigram_index(std::move(c.index));
}

void IndexLoop::on(Turn& t, picker::writer::ScanEnded& c) {
  IndexLoopState* st = sync_state(t);
  if (!st || st->generation != c.generation) return;
  if (st->phase != ScanPhase::PostScan || st->post_scan_id != c.scan_id) return;
  finish_scan(t);
}

// ---- scans ----

void IndexLoop::start_scan(Turn& t, ScanConfig config, FrecencyHandle frecency, PickerMode mode, bool first_scan,
                           std::optional<WriterTime> deadline, bool rebuild) {
  if (!state_) return;
  IndexLoopState& st = *state_;
  // The counter belongs to the loop rather than to `state_`, so ids go on rising across pickers.
  // `request_rescan` also compares it to see whether a scan was started.
  const std::uint64_t scan_id = ++scan_counter_;
  st.signals.walk_active->store(true, std::memory_order_release);
  std::optional<RepositoryRecord> repository;
  if (!config.ignore.disable_git) {
    repository = libgit2_status::discover_repository(st.base_path);
    if (repository) {
      QLOG_DEBUG(kPickerTarget, "Git repository found",
                 {{"workdir", repository->work_tree}, {"metadata", repository->git_dir}});
    } else {
      QLOG_WARN(kPickerTarget, fmt::format("No git repository found for path: {}", st.base_path));
    }
  }
  ScanRun run;
  run.config = std::move(config);
  run.repository = std::move(repository);
  run.frecency = std::move(frecency);
  run.mode = mode;
  run.scan_id = scan_id;
  run.first_scan = first_scan;
  // Remembers that a rebuild deadline was behind this scan, so that a failed walk is scheduled
  // again.
  run.scheduled = deadline.has_value();
  run.rebuild = run.scheduled && rebuild;
  const bool wants_watcher = run.config.start_watcher && run.config.watch;
  st.run = std::move(run);
  st.phase = ScanPhase::Walking;
  const bool cancelled = st.signals.is_cancelled();
  bool spawned = false;
  if (wants_watcher) {
    if (!cancelled) spawned = spawn_watcher(t, *st.run);
    // A cancelled picker gets no watcher thread but is marked Starting, which keeps its status
    // from becoming Failed.
    st.watcher = spawned || cancelled ? WatcherPhase::Starting : WatcherPhase::None;
    st.replacement_owed = false;
  }
  // A spawned watcher's report queues the walk later. Without one no report will come, so the walk
  // is queued here.
  if (spawned) {
    st.run->waiting_for_watcher = true;
  } else {
    queue_scan_job(t);
  }
}

bool IndexLoop::spawn_watcher(Turn& t, const ScanRun& run) {
  if (!env_.start_watcher || !state_) return false;
  WatcherStart start;
  {
    auto guard = t.shared->picker.read();
    if (!guard || guard->monitor_stopped()) return false;
    start.trace_id = guard->trace_id();
  }
  start.shared = t.shared;
  start.base_path = state_->base_path;
  if (run.repository && !run.config.ignore.disable_git) start.repository = run.repository;
  start.ignore = run.config.ignore;
  start.mode = run.mode;
  start.enable_root_scan = run.config.enable_root_scan;
  start.enable_home_scan = run.config.enable_home_scan;
  // The generation and scan id come back in `WatcherStarted` and tie the report to the walk that
  // waits for it.
  start.generation = state_->generation;
  start.scan_id = run.scan_id;
  start.announcement_owed = !run.first_scan;
  if (auto r = env_.start_watcher(std::move(start)); !r) {
    QLOG_ERROR("quarn_search::watch::background_watcher", "Failed to start the watcher's thread", {{"e", r.error().display()}});
    return false;
  }
  return true;
}

void IndexLoop::queue_scan_job(Turn& t) {
  if (!state_ || state_->phase != ScanPhase::Walking || !state_->run) return;
  IndexLoopState& st = *state_;
  ScanRun& run = *st.run;
  // From here on `rebuild_after_failure` treats the walk as one to abandon, not as one a watcher
  // report will still queue.
  run.waiting_for_watcher = false;
  ScanJob job;
  {
    auto guard = t.shared->picker.read();
    if (!guard) return;
    job.trace_id = guard->trace_id();
    job.scanned_files = guard->signals().scanned_files;
    // Without a live watcher the job keeps an empty directory hook.
    if (!guard->is_cancelled() && guard->background_watcher()) {
      if (run.config.start_watcher) guard->background_watcher()->enable_follow_up_restarts();
      job.dir_hook = guard->background_watcher()->directory_hook();
    }
  }
  job.shared = t.shared;
  job.base_path = st.base_path;
  job.repository = run.repository;
  job.ignore = run.config.ignore;
  job.follow_symlinks = run.config.follow_symlinks;
  job.frecency = run.frecency;
  job.mode = run.mode;
  job.generation = st.generation;
  job.scan_id = run.scan_id;
  env_.jobs->queue_scan(std::move(job));
}

// ---- rescan schedule ----

bool IndexLoop::request_rescan(Turn& t, std::uint64_t generation, RescanReason reason, bool immediate,
                               std::optional<RescanWaiter> waiter) {
  IndexLoopState* st = sync_state(t);
  if (!st || st->generation != generation || st->signals.is_cancelled()) return false;
  RescanReasons reasons;
  reasons.insert(reason);
  const bool joined = st->rescans.join(reason, immediate, std::move(waiter));
  QLOG_DEBUG(kLoopTarget, "Full rescan pending",
             {{"reason", reasons.display()}, {"immediate", immediate}, {"joined", joined}});
  // A scan is in progress; the request stays pending and `finish_scan` picks it up.
  if (st->phase != ScanPhase::Idle) return false;
  // `start_full_rescan` returns nothing and may find the request not yet due. With a 30 s interval
  // and a scan that ended 10 s ago, a deferred request waits 20 s more, the counter stays the same
  // and the answer is false.
  const std::uint64_t before = scan_counter_;
  start_full_rescan(t);
  return scan_counter_ != before;
}

void IndexLoop::start_full_rescan(Turn& t) {
  std::chrono::nanoseconds interval{};
  {
    auto guard = t.shared->picker.read();
    if (!guard || !state_) return;
    interval = rescan_interval_of(*guard);
    // Must come before the due check, as it can remove the deadline or the whole request.
    if (guard->monitor_stopped()) watch_off_adjustment();
  }
  IndexLoopState& st = *state_;
  if (st.phase != ScanPhase::Idle || st.signals.is_cancelled() || !st.rescans.request) return;
  const WriterTime at = now();
  const auto due = st.rescans.due(at, interval);
  if (!due || *due > at) return;
  // Taken out before the scan starts, so requests that arrive during it form a new one and lead to
  // another scan.
  PendingRescan::Request request = std::move(*st.rescans.request);
  st.rescans.request.reset();
  // Counts for a request with a deadline even when an immediate flag made it start earlier; the
  // next rebuild is spaced from this moment.
  if (request.deadline) st.rescans.last_rebuild_start = at;

  ScanConfig config;
  FrecencyHandle frecency;
  PickerMode mode;
  {
    auto guard = t.shared->picker.read();
    if (!guard) return;
    const FilePickerOptions& o = guard->options();
    config.ignore = guard->ignore_options();
    config.warmup = o.warmup;
    config.content_indexing = o.content_indexing;
    config.watch = o.watch;
    config.follow_symlinks = o.follow_symlinks;
    config.enable_root_scan = o.enable_root_scan;
    config.enable_home_scan = o.enable_home_scan;
    // A rescan starts a watcher when none is running and a replacement is owed; otherwise it
    // leaves the current one in place.
    config.start_watcher = o.watch && st.watcher == WatcherPhase::None && st.replacement_owed;
    frecency = guard->frecency();
    mode = guard->mode();
  }
  RescanReasons reasons = request.reasons;
  if (request.deadline) reasons.insert(RescanReason::IndexUpdateRejected);
  QLOG_WARN(kLoopTarget, "Starting a full rescan", {{"reasons", reasons.display()}});
  // The waiters are held until `start_scan` has returned and are released after it.
  std::vector<RescanWaiter> waiters = std::move(st.rescans.waiters);
  st.rescans.waiters.clear();
  start_scan(t, std::move(config), std::move(frecency), mode, false, request.deadline, request.rebuild);
  waiters.clear();
}

void IndexLoop::start_owed_git_refresh() {
  if (!state_ || !state_->owed_git_worker) return;
  std::shared_ptr<ScmStatusWorker> worker = std::move(state_->owed_git_worker);
  std::shared_ptr<StatusTarget> target = std::move(state_->owed_git_target);
  // Cleared before the call, so a recovery after an exception in it does not hand over the same
  // refresh twice.
  state_->owed_git_worker.reset();
  state_->owed_git_target.reset();
  worker->on_workspace_scan(std::move(target));
}

void IndexLoop::finish_scan(Turn& t) {
  if (!state_) return;
  IndexLoopState& st = *state_;
  start_owed_git_refresh();
  st.run.reset();
  // The phase and `last_scan_end` are set before `start_full_rescan`, which returns unless Idle
  // and measures deferred requests from that time: a scan that ends at 200 s with a 30 s interval
  // makes them due at 230 s.
  st.phase = ScanPhase::Idle;
  if (st.signals.is_cancelled()) return;
  QLOG_INFO(kLoopTarget, "Full scan ended", {{"base_path", st.base_path}});
  st.rescans.last_scan_end = now();
  start_full_rescan(t);
}

void IndexLoop::schedule_rebuild_after_interval(Turn& t, bool rebuild) {
  std::chrono::nanoseconds interval{};
  {
    auto guard = t.shared->picker.read();
    if (!guard) return;
    interval = rescan_interval_of(*guard);
  }
  if (!state_ || state_->signals.is_cancelled()) return;
  state_->rescans.schedule_rebuild(now(), interval, rebuild);
  start_full_rescan(t);
  publish_status(t);
}

void IndexLoop::rebuild_after_failure(Turn& t) {
  if (!state_) return;
  IndexLoopState& st = *state_;
  start_owed_git_refresh();
  // This walk has not been queued yet and its watcher's report is still to come. Dropping the run
  // would make that report queue nothing, so it is left as it is.
  if (st.phase == ScanPhase::Walking && st.run && st.run->waiting_for_watcher) {
    publish_status(t);
    return;
  }
  if (st.watcher == WatcherPhase::Running && !st.replacement_owed) {
    auto guard = t.shared->picker.read();
    if (guard && guard->background_watcher()) guard->background_watcher()->announce_git_state();
  }
  // With the run gone and the phase Idle, a late result of the abandoned walk no longer matches
  // and is ignored.
  st.run.reset();
  st.phase = ScanPhase::Idle;
  st.signals.walk_active->store(false, std::memory_order_release);
  std::chrono::nanoseconds interval{};
  {
    auto guard = t.shared->picker.read();
    if (!guard) return;
    interval = rescan_interval_of(*guard);
  }
  if (!state_ || st.signals.is_cancelled()) return;
  // Marked as a rebuild, so `watch_off_adjustment` keeps it even when monitoring is stopped.
  st.rescans.schedule_rebuild(now(), interval, true);
  start_full_rescan(t);
  publish_status(t);
}

// With monitoring stopped no replacement watcher is wanted, so a deadline set for one is dropped.
// A request that is also immediate or deferred stays without its deadline; one with just the
// deadline goes entirely. That strands no waiter, because `join` sets one of the two flags
// whenever it stores one.
void IndexLoop::watch_off_adjustment() {
  if (!state_) return;
  IndexLoopState& st = *state_;
  if (st.watcher == WatcherPhase::None && st.replacement_owed) st.replacement_owed = false;
  auto& req = st.rescans.request;
  if (req && !req->rebuild) {
    if (req->immediate || req->deferred) req->deadline.reset();
    else req.reset();
  }
}

void IndexLoop::refresh_watcher_after_scan(Turn& t, bool first_scan) {
  if (!state_) return;
  IndexLoopState& st = *state_;
  if (st.watcher != WatcherPhase::Running || st.replacement_owed) return;
  auto guard = t.shared->picker.read();
  if (!guard || !guard->background_watcher()) return;
  if (!first_scan) guard->background_watcher()->announce_git_state();
  // While a watcher is running, this flag does not mean that a new one is due: it records that a
  // scan has ended with the watcher in place, and `publish_watcher_status` then reports Watching,
  // also during later rescans.
  st.replacement_owed = true;
}

// ---- status ----

void IndexLoop::publish_status(Turn& t) {
  if (!state_) return;
  state_->signals.scanning->store(state_->phase != ScanPhase::Idle, std::memory_order_release);
  auto guard = t.shared->picker.read();
  if (guard) publish_watcher_status(*guard);
}

void IndexLoop::publish_watcher_status(const FilePicker& picker) {
  // The signals in `state_` belong to its own generation; a status computed from another picker
  // must not be written to them.
  if (!state_ || picker.generation() != state_->generation) return;
  const IndexLoopState& st = *state_;
  const bool cancelled = st.signals.is_cancelled();
  if (st.watcher == WatcherPhase::None && st.replacement_owed && !cancelled &&
      !(st.rescans.request && st.rescans.request->deadline)) {
    QLOG_ERROR(kLoopTarget, "A replacement watcher is owed with no rebuild pending");
  }
  // 0 is no scan, 1 the walk of a first scan, 2 a later walk or the commit and post-scan phases. A
  // first scan therefore moves from 1 to 2 at its commit.
  int scan_kind = 0;
  if (st.phase == ScanPhase::Walking) scan_kind = st.run && st.run->first_scan ? 1 : 2;
  else if (st.phase != ScanPhase::Idle) scan_kind = 2;
  const bool requested = picker.options().watch;
  WatcherStatus status;
  if (picker.monitor_stopped()) {
    status = requested ? WatcherStatus::Stopped : WatcherStatus::Off;
  } else if (!requested) {
    status = WatcherStatus::Off;
  } else if (st.watcher == WatcherPhase::None) {
    // Without a watcher, Failed is what remains when no replacement is owed and no first walk is
    // running.
    status = st.replacement_owed ? WatcherStatus::Pending
             : scan_kind == 1    ? WatcherStatus::FirstScan
                                 : WatcherStatus::Failed;
  } else if (st.watcher == WatcherPhase::Starting) {
    status = scan_kind == 1 ? WatcherStatus::FirstScan : WatcherStatus::Pending;
  } else if (scan_kind == 1) {
    status = st.replacement_owed ? WatcherStatus::Watching : WatcherStatus::FirstScan;
  } else if (st.replacement_owed) {
    status = WatcherStatus::Watching;
  } else {
    // The watcher has been installed but no scan has ended with it yet, so it counts as Pending
    // while one is in progress.
    status = scan_kind == 2 ? WatcherStatus::Pending : WatcherStatus::Watching;
  }
  st.signals.watcher_status->store(static_cast<std::uint8_t>(status), std::memory_order_release);
  // Stored after the status, so a reader that acquires a true value here also sees that status or
  // a later one.
  st.signals.watcher_ready->store(status == WatcherStatus::Watching, std::memory_order_release);
}

}  // namespace quarn_search
