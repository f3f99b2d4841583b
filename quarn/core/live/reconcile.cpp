// A reconcile pass (`apply_changes`) as the sequence of its steps (reconcile_steps.h), and what follows the
// write lock: watch subscribers, the git worker, frecency across renames and the git side of the pass.
#include <shared_mutex>

#include "common/path/path.h"
#include "quarn/core/dbs/frecency_values.h"
#include "quarn/core/error/format.h"
#include "quarn/core/live/background_watcher.h"
#include "quarn/core/live/reconcile_steps.h"
#include "quarn/core/log/logger.h"
#include "quarn/core/watch/watch.h"

namespace quarn_search::live {

namespace reconcile {

namespace {

namespace cp = common::path;
using platform::fs::FileSystem;

}  // namespace

namespace {

// Recomputes the scores of the given paths after their history in the tracker changed. It takes
// the picker's write lock and then the tracker's shared lock, so a caller must hold neither: a
// `std::shared_mutex` may not be locked again by a thread that already holds it.
void refresh_frecency(const std::shared_ptr<SharedPickerInner>& shared, const FrecencyHandle& frecency,
                      const std::vector<std::string>& paths) {
  auto guard = shared->picker.write();
  if (!guard || !frecency.slot) return;
  std::shared_lock lock(frecency.slot->mu);
  if (!frecency.slot->tracker) return;
  FilePicker& picker = *guard.get();
  IndexSnapshot& sync = picker.sync_mut();
  const dbs::PathStores stores{sync.main_view(), sync.overflow_view()};
  std::optional<std::string> alias;
  if (sync.history_root) alias = sync.history_root->native();
  for (const auto& p : paths) {
    auto pos = sync.find_file_by_path(p, picker.base_path());
    // A path may have left the index since it was collected; it is skipped, and the position is
    // checked against the list before `get_mut` uses it.
    if (!pos || *pos >= sync.files->len()) continue;
    FileItem& f = sync.files->get_mut(*pos);
    const dbs::FrecencyReader reader = frecency.slot->tracker->reader();
    dbs::update_frecency_scores(f, reader, stores, picker.base_path(),
                                alias ? std::optional<std::string_view>(*alias) : std::nullopt, picker.mode());
    // The folder holds an access maximum of its own, so it is offered the file's new score as
    // well; a file without a parent folder has none to raise.
    if (f.parent_dir != kNoParentDir && f.parent_dir < sync.dirs->len()) {
      sync.dirs->get_mut(f.parent_dir).raise_max_access_frecency(f.access_frecency);
    }
  }
}

}  // namespace

// Works in two parts. Renames come first: history is copied to the new path, and the paths that
// received some are rescored. Then, outside Editor mode, accesses of added and modified files are
// recorded and those files rescored. Both parts collect paths under the tracker's lock and release
// it before `refresh_frecency`, which locks it again.
void carry_frecency(const std::shared_ptr<SharedPickerInner>& shared, const FrecencyHandle& frecency,
                    PickerMode mode, const std::string& base, const watch::AppliedChanges& applied,
                    const std::unordered_map<std::string, std::string>& renames) {
  if (!frecency.slot) return;
  if (!renames.empty()) {
    std::vector<std::string> carried;
    {
      std::shared_lock lock(frecency.slot->mu);
      if (auto* tracker = frecency.slot->tracker.get()) {
        // `renames` maps new path to old, hence the order of the binding. A failed copy is logged
        // and the loop goes on; a copy that reports false does not count as carried, so its path
        // is not rescored.
        for (const auto& [to, from] : renames) {
          auto copied = tracker->copy_history(from, to);
          if (!copied) {
            QLOG_ERROR(kTarget, fmt::format("Failed to carry frecency over a rename: {}", copied.error()),
                       {{"from", from}, {"to", to}});
          } else if (*copied) {
            carried.push_back(to);
          }
        }
      }
    }
    if (!carried.empty()) {
      QLOG_INFO(kTarget, "Carried frecency across renames", {{"count", carried.size()}});
      refresh_frecency(shared, frecency, carried);
    }
  }
  if (mode == PickerMode::Editor) return;
  std::optional<std::string> alias_root;
  {
    auto guard = shared->picker.read();
    if (guard && guard->sync().history_root) alias_root = guard->sync().history_root->native();
  }
  std::vector<std::string> tracked;
  {
    std::shared_lock lock(frecency.slot->mu);
    auto* tracker = frecency.slot->tracker.get();
    if (!tracker) return;
    auto track = [&](const std::string& path) {
      // Keeps a file that is saved over and over from inflating its history. With a last access
      // 120 s ago the path is skipped; at 300 s, without an earlier access, or when the lookup
      // fails, it is recorded.
      auto since = tracker->seconds_since_last_access(path);
      if (since && *since && **since < 300) return;
      std::optional<std::string> alias;
      if (alias_root) {
        // Maps the path to the same place below the history root: with base /w/app and root
        // /h/app, /w/app/src/a.cc gets the alias /h/app/src/a.cc. A path outside the base gets no
        // alias.
        if (auto rel = cp::relative_to(path, base)) alias = join(*alias_root, *rel);
      }
      auto r = tracker->track_access_shared(path, alias ? std::optional<std::string_view>(*alias) : std::nullopt);
      if (!r) {
        QLOG_ERROR(kTarget, fmt::format("Failed to track frecency for {}: {}", path, r.error()));
      } else {
        tracked.push_back(path);
      }
    };
    // Targets of renames are in these lists too, so their time limit is checked after their
    // history was copied.
    for (const auto& [path, id] : applied.added) track(path);
    for (const auto& path : applied.modified) track(path);
  }
  if (!tracked.empty()) {
    QLOG_INFO(kTarget, fmt::format("AI mode: tracked frecency for {} files", tracked.size()));
    refresh_frecency(shared, frecency, tracked);
  }
}

namespace {
// A state file changed: the whole status is read again; otherwise the stored paths are.
void tell_git_worker(const std::shared_ptr<SharedPickerInner>& shared, bool full,
                     const std::vector<std::string>& upserted) {
  std::shared_ptr<ScmStatusWorker> worker;
  {
    auto guard = shared->picker.read();
    if (guard) worker = guard->git_worker();
  }
  if (!worker) return;
  // A full rescan covers the stored paths too, so they are not queued beside it.
  if (full) {
    worker->request_full_rescan();
  } else if (!upserted.empty()) {
    worker->enqueue_paths(std::vector<std::filesystem::path>(upserted.begin(), upserted.end()));
  }
}
}  // namespace

namespace {
// The git side of a pass, after its changes were applied (or found to be none): the listeners of the work
// trees whose git state changed, the watcher's new checkouts and ref watches, and the announcement of git
// state that events lost under git directories may have hidden.
void follow_git_changes(const std::shared_ptr<SharedPickerInner>& shared, const std::string& base,
                        const RepositoryRecord* repository, bool disable_git, const git_changes::GitChanges& git,
                        const PendingChangeSet& set) {
  for (const auto& w : git.status_work_trees) notify_other_listeners(*shared, w);
  for (const auto& w : git.ref_work_trees) notify_listeners(*shared, w);
  // The callback owns what it uses, the listener set by shared pointer and both paths by copy, so
  // it does not depend on this call's locals when the dispatcher runs it.
  for (const auto& [linked, through] : git.linked_ref_pairs) {
    shared->watch_registry->dispatcher().deliver_listener(
        [set = shared->scoped_listeners, linked, through] { set->deliver_rename(linked, through); });
  }
  std::shared_ptr<ScmStatusWorker> worker;
  std::shared_ptr<Watches> watches;
  {
    // Worker and watches are copied out under one read lock and used after it; either may be
    // absent.
    auto guard = shared->picker.read();
    if (guard) {
      worker = guard->git_worker();
      if (BackgroundWatcher* handle = guard->background_watcher()) watches = handle->watches();
    }
  }
  if (watches && (!git.state_changes.empty() || git.ref_watches_stale || git.git_dirs_changed)) {
    const std::vector<std::filesystem::path> known(git.status_work_trees.begin(), git.status_work_trees.end());
    for (const auto& change : git.state_changes) {
      using Kind = git_changes::GitStateChange::Kind;
      switch (change.kind) {
        case Kind::NewCheckout:
          (void)watches->send_command(watcher_command::CheckoutAppeared{change.path});
          break;
        case Kind::LogsAppeared:
          (void)watches->send_command(watcher_command::WatchGitLogs{change.path, known});
          break;
        case Kind::InfoAppeared:
          (void)watches->send_command(watcher_command::WatchGitInfo{change.path});
          break;
      }
    }
    // Stale ref watches take precedence over changed git directories, so one command goes out for
    // both. The admin paths are handed to `refs` before the command is sent; in the other order
    // the command could be handled before they arrive.
    if (git.ref_watches_stale) {
      QLOG_DEBUG(kTarget, "Ref watches are stale; computing them again", {{"paths", git.worktree_admin_paths.size()}});
      if (watches->refs) ref_watches::request_rewatch(*watches->refs, git.worktree_admin_paths);
      (void)watches->send_command(watcher_command::RefreshRefWatches{});
    } else if (git.git_dirs_changed) {
      (void)watches->send_command(watcher_command::SyncRefWatches{});
    }
  }
  const SharedFilePicker picker(shared);
  // The paths to rescan are passed as the interest; after an overflow there is no path to go by,
  // so the second call passes an empty list. One pass may make both calls.
  if (!set.git_rescans.empty()) {
    std::vector<std::filesystem::path> interest(set.git_rescans.begin(), set.git_rescans.end());
    git_changes::announce_unseen_git_state(picker, disable_git, base, repository, interest, worker);
  }
  if (set.git_overflow) {
    git_changes::announce_unseen_git_state(picker, disable_git, base, repository, std::vector<std::filesystem::path>{},
                                           worker);
  }
}
}  // namespace

namespace {

// 6. After the lock: watch subscribers are told (when `publish`), the git worker asked for refreshes,
//    frecency carried over renames, the git side followed, and the pass's outcome returned.
std::optional<RescanReason> finish_pass(const std::shared_ptr<SharedPickerInner>& shared,
                                        const FrecencyHandle& frecency, PickerMode mode, bool publish, WriterRepository repository,
                                        const Snapshot& snap, const git_changes::GitChanges& git,
                                        const PendingChangeSet& set, bool dropped_new, const ApplyOutcome& done) {
  QLOG_INFO(kTarget, "File index changes applied",
            {{"files_updated", done.applied.upserted.size()}, {"overflow", done.appended}});
  if (publish) {
    quarn_search::reconcile::publish_watch_events(snap.base, *shared->watch_registry, done.applied, done.renames);
  }

  // A change that could not be stored outranks the append limit. The limit itself is still
  // allowed: 1,024 appended files give no outcome, 1,025 give `OverflowCapacity`, and dropped new
  // files give it at whatever count.
  std::optional<RescanReason> outcome;
  if (done.applied.capacity_exhausted) outcome = RescanReason::IndexUpdateRejected;
  else if (dropped_new || done.appended > kMaxAppendedFiles) outcome = RescanReason::OverflowCapacity;
  if (outcome) {
    QLOG_INFO(kTarget, "Watcher faced limit of index overflow. Triggering rescan", {{"reason", display(*outcome)}});
  }
  // After a rejected update the outcome already asks for a rescan, and the list of stored paths
  // ends where storing stopped, so the worker is not given it.
  if (repository.record && !done.applied.capacity_exhausted) {
    tell_git_worker(shared, git.state_file_changed, done.applied.upserted);
  }
  carry_frecency(shared, frecency, mode, snap.base, done.applied, done.renames);
  follow_git_changes(shared, snap.base, repository.record, snap.ignore.disable_git, git, set);
  return outcome;
}

}  // namespace

// An empty result means that no rescan is asked for: the set was empty, there was nothing to
// apply, or a step returned nothing and ended the pass. No lock is held between the steps, so the
// index may change meanwhile; `apply_under_lock` therefore checks entries against what was
// recorded.
std::optional<RescanReason> apply_changes(const std::shared_ptr<SharedPickerInner>& shared,
                                          const FrecencyHandle& frecency, PickerMode mode,
                                          std::unique_ptr<PendingChangeSet> set, bool publish,
                                          WriterRepository repository, FileSystem* file_system) {
  FileSystem& files = platform::fs::or_system(file_system);
  if (!set || (!set->full_rebuild && set->named.empty() && set->git_events.empty() && set->git_rescans.empty() &&
               !set->git_overflow && set->changed.empty() && set->walks.empty() && set->ignore_files.empty()))
    return std::nullopt;

  const std::optional<Snapshot> snap = read_snapshot(shared, repository);
  if (!snap) return std::nullopt;
  const walk::IgnoreCheckContext ignore = snap->ignore_context();
  // Git state first: status refreshes and trees whose exclude rules changed.
  const auto refs = git_changes::watch_snapshot(SharedFilePicker(shared));
  const git_changes::GitChanges git =
      git_changes::scan_git_changes(SharedFilePicker(shared), set->git_events, snap->base, repository.record,
                                    snap->ignore.disable_git, refs ? &*refs : nullptr, &ignore, &files);

  Plan plan = plan_pass(*snap, shared, *set, git, ignore, files);
  walk_roots(*snap, plan, files);
  // No index change does not mean no git change: a commit may touch nothing but git's own files.
  // The git side is therefore followed before returning.
  if (plan.dir_walks.empty() && plan.checks.empty()) {
    QLOG_DEBUG(kTarget, "No file index changes to apply");
    if (git.state_file_changed && repository.record) tell_git_worker(shared, true, {});
    follow_git_changes(shared, snap->base, repository.record, snap->ignore.disable_git, git, *set);
    return std::nullopt;
  }
  QLOG_INFO(kTarget, "Reconciling changed paths", {{"walks", plan.dir_walks.size()}, {"paths", plan.checks.size()}});

  std::optional<Records> records = collect_records(shared, *snap, *set, plan);
  if (!records) return std::nullopt;
  // Just the `records` member is moved from; `scanned_files` and `dropped_new` beside it are read
  // further down.
  auto prepared = prepare_records(*snap, std::move(records->records), files);
  if (!prepared) return std::nullopt;
  const std::optional<ApplyOutcome> done = apply_under_lock(shared, plan, *prepared, records->scanned_files, *set);
  if (!done) return std::nullopt;
  return finish_pass(shared, frecency, mode, publish, repository, *snap, git, *set, records->dropped_new, *done);
}

}  // namespace reconcile

namespace {

using platform::fs::FileSystem;

// Connects the `ChangeIntake` interface to this layer: a set made by `new_set` is filled by
// `collect` and then given up to `apply`. The set must come from `new_set`, because the other two
// methods cast it to `PendingChangeSet` without a check.
class WatchIntake final : public ChangeIntake {
 public:
  explicit WatchIntake(FileSystem* files) : files_(files) {}
  std::unique_ptr<PendingChanges> new_set(const std::string& base_path) override {
    return std::make_unique<PendingChangeSet>(base_path);
  }
  void collect(PendingChanges& set, const std::shared_ptr<SharedPickerInner>& shared,
               std::vector<quarn_debouncer::StampedEvent> events, WriterRepository repository) override {
    static_cast<PendingChangeSet&>(set).collect(intake::classify_events(shared, std::move(events), repository));
  }
  std::optional<RescanReason> apply(const std::shared_ptr<SharedPickerInner>& shared, const FrecencyHandle& frecency,
                                    PickerMode mode, std::unique_ptr<PendingChanges> set, bool publish,
                                    WriterRepository repository) override {
    // Ownership passes from one pointer to the other in a single expression. A null set stays
    // null, and `apply_changes` returns at once for it.
    std::unique_ptr<PendingChangeSet> typed(static_cast<PendingChangeSet*>(set.release()));
    return reconcile::apply_changes(shared, frecency, mode, std::move(typed), publish, repository, files_);
  }

 private:
  // Not owned. Null is allowed and is replaced by the real file system at the start of a pass, in
  // `apply_changes`.
  FileSystem* const files_;
};

}  // namespace

std::shared_ptr<ChangeIntake> make_change_intake(FileSystem* files) { return std::make_shared<WatchIntake>(files); }

}  // namespace quarn_search::live
