// What the service reads of an index's watcher without talking to its writer: the published watcher
// status byte turned into the state it reports.
//
// `watcher()`: without a watch request `Disabled`; status 0 `Disabled`; 1 and 2 (and any value of 6 or more,
// read as 1) `Starting`, or `Stopped` when the picker is cancelled; 3 `Watching`; 4 `Failed`; 5 `Stopped`.
// Thread-safety: reads atomics only; any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace quarn_search {

enum class WatcherState : std::uint8_t { Disabled = 0, Starting = 1, Watching = 2, Failed = 3, Stopped = 4 };

struct BackgroundStatus {
  std::shared_ptr<std::atomic<std::uint8_t>> watcher_status;
  std::shared_ptr<std::atomic<bool>> cancelled;
  bool watch_requested = false;

  WatcherState watcher() const;
};

}  // namespace quarn_search
