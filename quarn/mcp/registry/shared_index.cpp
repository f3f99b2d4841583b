/*
 * Stops an index's background work on destruction and reports whether its scan and watcher have
 * come to rest. The queries read shared atomics without taking the picker lock, one load at a
 * time, so a result is not a single snapshot.
 */
#include "quarn/mcp/registry/shared_index.h"

#include "quarn/core/picker/writer/background_status.h"

namespace quarn_mcp::registry {

SharedIndex::~SharedIndex() {
  auto guard = picker.inner()->picker.write();
  if (guard) {
    guard->signals().cancelled->store(true, std::memory_order_release);
    guard->stop_background_monitor();
  }
}

bool SharedIndex::watcher_starting() const {
  const std::uint8_t raw = status.watcher_status->load(std::memory_order_acquire);
  // Values above 5 count as starting too, which keeps a watched, uncancelled index unsettled.
  return raw == 1 || raw == 2 || raw > 5;
}

bool SharedIndex::settled() const {
  const bool scan = !status.walk_active->load(std::memory_order_acquire) &&
                    !status.scanning->load(std::memory_order_acquire) &&
                    status.pending_rescans->load(std::memory_order_acquire) == 0;
  const bool watcher = !watcher_starting() || !watch || status.is_cancelled();
  return scan && watcher;
}

quarn_service::IndexWatcherState SharedIndex::watcher() const {
  const quarn_search::BackgroundStatus s{status.watcher_status, status.cancelled, watch};
  return static_cast<quarn_service::IndexWatcherState>(s.watcher());
}

}  // namespace quarn_mcp::registry
