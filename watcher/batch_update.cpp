/*
 * Brings the system watcher in line with the subscriptions at the end of a batch and returns the
 * batch's events. Subscriptions of vanished folders end first; then passes of planning, applying
 * and booking results run until nothing is left to update, a pass succeeds or the pass limit is
 * reached. Planning reads the recorded watch states but leaves changing them to the booking step,
 * which knows what succeeded. All steps share one WatcherState, and a fatal error found after
 * applying ends the batch early with the events gathered so far.
 */
#include "watcher/batch_update.h"

#include "watcher/change_events.h"
#include "watcher/watch_errors.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace tovanik::watcher {

using platform::fswatch::ErrorKind;
using platform::fswatch::Mode;
using platform::fswatch::WatchOp;

namespace {

// Bounds the replanning, since each failed pass can end subscriptions and so change what is
// wanted.
constexpr int kMaxPasses = 4;

WatchOp forward(const PlannedOp& op) {
  if (op.kind == PlannedOp::Kind::remove) return WatchOp::unwatch(op.folder);
  return WatchOp::watch(op.folder, op.mode);
}

// The operation that undoes an add or a raise.
WatchOp reverse(const PlannedOp& op) {
  if (op.kind == PlannedOp::Kind::add) return WatchOp::unwatch(op.folder);
  return WatchOp::watch(op.folder, Mode::non_recursive);
}

bool reversible(const PlannedOp& op) { return op.kind != PlannedOp::Kind::remove; }

std::expected<void, platform::fswatch::UpdateError> update_one(WatcherState& state, WatchOp op) {
  return state.watcher->update(std::span<const WatchOp>(&op, 1));
}

WatchState state_of(Mode mode) { return mode == Mode::recursive ? WatchState::recursive : WatchState::non_recursive; }

// Subscriptions whose folder was deleted or moved away: their last change is reported, then they end. The
// stale system watch is dropped at once so that the folder, if it is watched again, gets a fresh watch.
void end_gone_subscriptions(WatcherState& state) {
  // Taken out of the state first, because failing a subscription erases its id from `ids_gone`
  // during this loop.
  const std::set<uint64_t> ids = std::exchange(state.ids_gone, {});
  for (uint64_t id : ids) {
    auto it = state.subscriptions.find(id);
    if (it == state.subscriptions.end()) continue;
    const std::string message = path_text(it->second.folder) + " was removed or moved";
    // Must come before the failure, which erases the subscription together with its pending
    // change. The message above copies the folder path for the same reason.
    if (auto change = take_change(state, id)) state.events.push_back(std::move(*change));
    fail_subscription(state, id, "ENOENT", message);
  }
  const PathSet gone = std::exchange(state.folders_gone, {});
  for (const auto& folder : gone) {
    auto it = state.folders.find(folder);
    if (it == state.folders.end() || it->second.state == WatchState::not_watched) continue;
    (void)update_one(state, WatchOp::unwatch(folder));
    it->second.state = WatchState::not_watched;
    // Queues the folder so that the next plan either adds a fresh watch or, with no subscriptions
    // left, erases the entry.
    state.folders_to_update.insert(folder);
  }
}

}  // namespace

// Compares each folder's wanted mode with its recorded state and gives at most one operation per
// folder. An empty plan can still have erased unused entries from `state.folders`.
std::vector<PlannedOp> plan_watches(WatcherState& state) {
  // The paths are copied because entries are erased from the map during the walk.
  std::vector<std::string> order;
  order.reserve(state.folders.size());
  for (const auto& [path, _] : state.folders) order.push_back(path);
  // Fewer components come first, so every ancestor is decided before the folders below it: "/a",
  // "/c", then "/a/b". The cover check relies on this.
  std::stable_sort(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
    const size_t ca = common::path::component_count(a), cb = common::path::component_count(b);
    if (ca != cb) return ca < cb;
    return common::path::Less{}(a, b);
  });

  std::unordered_set<std::string> recursive_set;
  std::vector<PlannedOp> adds, removes;
  for (const auto& path : order) {
    auto it = state.folders.find(path);
    FolderWatch& fw = it->second;
    std::optional<Mode> wanted;
    if (!fw.ids.empty()) {
      wanted = Mode::non_recursive;
      for (uint64_t id : fw.ids) {
        auto sub = state.subscriptions.find(id);
        if (sub != state.subscriptions.end() && sub->second.recursive) wanted = Mode::recursive;
      }
    }
    bool covered = false;
    std::string_view ancestor = path;
    std::optional<std::string_view> parent;
    // Looks at strict ancestors only: for "/a/b/c" it tries "/a/b", "/a" and "/". With "/a" in the
    // recursive set, a new "/a/b/c" needs no operation.
    while (!covered && (parent = common::path::parent(ancestor))) {
      ancestor = *parent;
      covered = recursive_set.contains(std::string(ancestor));
    }

    switch (fw.state) {
      case WatchState::not_watched:
        if (!wanted) {
          // `fw` dangles from here on, so nothing may read it later in this round.
          state.folders.erase(it);
        } else if (!covered) {
          adds.push_back({path, *wanted, PlannedOp::Kind::add});
          if (*wanted == Mode::recursive) recursive_set.insert(path);
        }
        break;
      case WatchState::non_recursive:
        if (!wanted) {
          // A covered folder keeps its own watch for now; a later plan removes it once no
          // recursive ancestor covers it.
          if (!covered) removes.push_back({path, Mode::non_recursive, PlannedOp::Kind::remove});
        } else if (*wanted == Mode::recursive && !covered) {
          adds.push_back({path, Mode::recursive, PlannedOp::Kind::raise});
          recursive_set.insert(path);
        }
        break;
      case WatchState::recursive:
        if (!wanted && !covered) {
          removes.push_back({path, Mode::recursive, PlannedOp::Kind::remove});
        } else {
          recursive_set.insert(path);  // stays watched recursively: no lowering
        }
        break;
    }
  }
  // New and raised watches are requested before old ones are dropped. Results are matched to
  // operations by index, so this order must hold until they are booked.
  adds.insert(adds.end(), std::make_move_iterator(removes.begin()), std::make_move_iterator(removes.end()));
  return adds;
}

// Gives one result per operation, in the same order; the list is shorter only when `state.fatal`
// was set. Each round sends everything from `start` on as one batch.
std::vector<OpResult> apply_watch_ops(WatcherState& state, const std::vector<PlannedOp>& ops) {
  std::vector<OpResult> results;
  size_t start = 0;
  while (start < ops.size()) {
    std::vector<WatchOp> batch;
    for (size_t i = start; i < ops.size(); ++i) batch.push_back(forward(ops[i]));
    auto outcome = state.watcher->update(batch);
    if (outcome) {
      results.resize(ops.size());
      return results;
    }
    auto& failure = outcome.error();
    // With a known failing index, operations before it count as applied and those after it as not
    // yet tried. For five operations failing at 2, results 0 and 1 become successes, 2 is reversed
    // and gets the error, and the next batch starts at 3. A failure at 1 in that batch then means
    // operation 4.
    if (failure.failed && *failure.failed < batch.size()) {
      const size_t index = start + *failure.failed;
      results.resize(index);
      if (reversible(ops[index])) (void)update_one(state, reverse(ops[index]));
      results.push_back(std::move(failure.error));
      start = index + 1;
      continue;
    }
    // Nothing is known about which operations took effect: undo every add and raise, then apply them one
    // at a time so that each gets a result of its own.
    std::vector<WatchOp> undo;
    for (size_t i = start; i < ops.size(); ++i)
      if (reversible(ops[i])) undo.push_back(reverse(ops[i]));
    if (!undo.empty()) {
      if (auto r = state.watcher->update(undo); !r) {
        // Without a successful undo the recorded states no longer describe the watcher, so the
        // batch cannot go on.
        state.fatal = "the file watcher could not restore its watches: " + library_error_text(r.error().error);
        return results;
      }
    }
    results.resize(start);
    for (size_t i = start; i < ops.size(); ++i) {
      // Removes were left out of the undo, and here they get a success result without a second
      // call.
      if (!reversible(ops[i])) {
        results.emplace_back();
        continue;
      }
      auto r = update_one(state, forward(ops[i]));
      if (r) {
        results.emplace_back();
        continue;
      }
      // A failed single operation is reversed too, so that the folder is back in its recorded
      // state before the next one is tried.
      if (auto back = update_one(state, reverse(ops[i])); !back) {
        state.fatal = "the file watcher could not restore its watches: " + library_error_text(back.error().error);
        return results;
      }
      results.push_back(std::move(r.error().error));
    }
    return results;
  }
  return results;
}

// Repeats the watch of one folder already recorded as watched, in its current mode; with none
// recorded it does nothing.
void keep_watching(WatcherState& state) {
  for (const auto& [path, fw] : state.folders) {  // ordered by components: the first watched is the smallest
    if (fw.state == WatchState::not_watched) continue;
    const Mode mode = fw.state == WatchState::recursive ? Mode::recursive : Mode::non_recursive;
    if (auto r = update_one(state, WatchOp::watch(path, mode)); !r) {
      state.fatal = "the file watcher could not keep watching: " + library_error_text(r.error().error);
    }
    return;
  }
}

// Takes the folder as an argument because the subscription may already be erased, as it is when
// `fail_subscription` calls this. Clearing the id from the sets prevents later events for it, and
// queueing the folder lets the next plan drop or keep its watch.
void detach_subscription(WatcherState& state, uint64_t id, const std::string& folder) {
  state.ids_awaiting_started.erase(id);
  state.ids_with_changes.erase(id);
  state.ids_gone.erase(id);
  if (auto it = state.folders.find(folder); it != state.folders.end()) it->second.ids.erase(id);
  state.folders_to_update.insert(folder);
}

std::vector<WatchEvent> finish_batch(WatcherState& state) {
  end_gone_subscriptions(state);
  for (int passes = 0;;) {
    if (state.folders_to_update.empty()) break;
    // Cleared before planning, so that anything queued while results are booked leads to another
    // pass.
    state.folders_to_update.clear();
    const std::vector<PlannedOp> ops = plan_watches(state);
    if (ops.empty()) break;
    ++passes;
    const std::vector<OpResult> results = apply_watch_ops(state, ops);
    if (state.fatal) return std::exchange(state.events, {});

    bool failed = false;
    for (size_t i = 0; i < ops.size() && i < results.size(); ++i) {
      const PlannedOp& op = ops[i];
      const OpResult& result = results[i];
      auto folder = state.folders.find(op.folder);
      if (result) failed = true;
      switch (op.kind) {
        case PlannedOp::Kind::remove:
          // A watch that was already absent needs no diagnostic. Whatever the result, the folder
          // is then recorded as not watched.
          if (result && result->kind != ErrorKind::watch_not_found) {
            state.diagnostic("the file watcher could not stop watching " + path_text(op.folder) + ": " +
                             library_error_text(*result));
          }
          if (folder != state.folders.end()) folder->second.state = WatchState::not_watched;
          break;
        case PlannedOp::Kind::add:
        case PlannedOp::Kind::raise:
          if (!result) {
            if (folder != state.folders.end()) folder->second.state = state_of(op.mode);
            break;
          }
          // Walks a copy of the ids, so the folder's own set may change while errors are handled.
          for (uint64_t id : folder_ids(state, op.folder)) {
            auto sub = state.subscriptions.find(id);
            if (sub == state.subscriptions.end()) continue;
            // A failed raise leaves the non-recursive watch in place, so only recursive
            // subscriptions are affected. With subscription 1 non-recursive and 2 recursive, only
            // 2 gets the error; a failed add hits both.
            if (op.kind == PlannedOp::Kind::add || sub->second.recursive) watch_error_event(state, id, *result, op.folder);
          }
          if (op.kind == PlannedOp::Kind::add && folder != state.folders.end()) {
            folder->second.state = WatchState::not_watched;
          }
          break;
      }
    }
    if (!failed) break;
    keep_watching(state);
    if (passes == kMaxPasses) break;
  }

  // Started events go out before the changes below, so a new subscription is announced before its
  // first change. Subscriptions that ended during the passes are skipped.
  for (uint64_t id : std::exchange(state.ids_awaiting_started, {})) {
    if (state.subscriptions.contains(id)) state.events.emplace_back(std::in_place_type<StartedEvent>, id);
  }
  for (uint64_t id : std::exchange(state.ids_with_changes, {})) {
    // Taking a change also clears it, so one already reported for a vanished folder is not
    // reported twice.
    if (auto change = take_change(state, id)) state.events.push_back(std::move(*change));
  }
  return std::exchange(state.events, {});
}

}  // namespace tovanik::watcher
