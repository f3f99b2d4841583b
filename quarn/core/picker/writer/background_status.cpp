/*
 * Turns the watcher's status byte and the cancel flag into one reported state, without taking a
 * lock.
 */
#include "quarn/core/picker/writer/background_status.h"

namespace quarn_search {

WatcherState BackgroundStatus::watcher() const {
  // Loaded once, so the range check and the switch see the same value. The pointer must be set
  // even without a watch request.
  std::uint8_t status = watcher_status->load(std::memory_order_acquire);
  if (status >= 6) status = 1;
  if (!watch_requested) return WatcherState::Disabled;
  switch (status) {
    case 0:
      return WatcherState::Disabled;
    case 1:
    case 2:
      // Cancelling matters only while starting: status 3 still reports `Watching` after it.
      return cancelled->load(std::memory_order_acquire) ? WatcherState::Stopped : WatcherState::Starting;
    case 3:
      return WatcherState::Watching;
    case 4:
      return WatcherState::Failed;
    default:
      return WatcherState::Stopped;
  }
}

}  // namespace quarn_search
