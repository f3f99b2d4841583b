// The end-of-batch step: works out the wanted watch of every folder from its subscriptions, applies the
// difference to the one system watcher in a single batch update, recovers from a failed update, and adds
// the batch's "started" and "change" events.
//
// Folders are shared: a folder is watched once whatever the number of its subscriptions; a folder inside a
// recursively watched folder is not watched on its own; a folder is watched recursively as soon as one of
// its subscriptions is, and never lowered while it has subscriptions.
#pragma once

#include "platform/fswatch/fswatch.h"
#include "watcher/state.h"

#include <optional>
#include <string>
#include <vector>

namespace tovanik::watcher {

struct PlannedOp {
  enum class Kind { add, raise, remove };
  std::string folder;
  platform::fswatch::Mode mode;
  Kind kind;
  friend bool operator==(const PlannedOp&, const PlannedOp&) = default;
};

// nullopt is success.
using OpResult = std::optional<platform::fswatch::Error>;

std::vector<WatchEvent> finish_batch(WatcherState& state);
std::vector<PlannedOp> plan_watches(WatcherState& state);
std::vector<OpResult> apply_watch_ops(WatcherState& state, const std::vector<PlannedOp>& ops);
void keep_watching(WatcherState& state);
void detach_subscription(WatcherState& state, uint64_t id, const std::string& folder);

}  // namespace tovanik::watcher
