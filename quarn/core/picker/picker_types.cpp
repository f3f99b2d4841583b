/*
 * Chooses the content-cache limits for an index size and creates the signal set of a new picker,
 * whose flags and counters are allocated separately and numbered with a fresh generation.
 */
#include "quarn/core/picker/picker_types.h"

namespace quarn_search {

std::string_view display(PickerMode mode) { return mode == PickerMode::Editor ? "Editor" : "Ai"; }

ContentCacheLimits tiered_cache_limits(std::size_t live_files) {
  constexpr std::uint64_t kPerFile = 10485760;
  // The bounds are strict: exactly 50,000 files still get the middle tier, and exactly 10,000 the
  // last one.
  if (live_files > 50000) return {5000, 134217728, kPerFile};
  if (live_files > 10000) return {10000, 268435456, kPerFile};
  return {30000, 536870912, kPerFile};
}

ScanSignals ScanSignals::make() {
  static std::atomic<std::uint64_t> next_generation{1};
  ScanSignals s;
  s.walk_active = std::make_shared<std::atomic<bool>>(false);
  s.watcher_ready = std::make_shared<std::atomic<bool>>(false);
  s.watcher_status = std::make_shared<std::atomic<std::uint8_t>>(static_cast<std::uint8_t>(WatcherStatus::FirstScan));
  s.cancelled = std::make_shared<std::atomic<bool>>(false);
  s.post_scan_snapshot = std::make_shared<std::atomic<bool>>(false);
  s.scanning = std::make_shared<std::atomic<bool>>(false);
  s.scanned_files = std::make_shared<std::atomic<std::uint64_t>>(0);
  s.pending_rescans = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Relaxed order is enough, since only the uniqueness of the number matters.
  s.generation = next_generation.fetch_add(1, std::memory_order_relaxed);
  return s;
}

}  // namespace quarn_search
