// The settings and shared handles of one file picker: its options, content-cache budget, frecency handle and
// the scan signals through which the picker, its background jobs and the index writer coordinate.
//
// Contract
// - `ScanSignals::make` gives a fresh signal set; each member is its own reference-counted atomic, so a job
//   holding a copy keeps it alive after the picker is gone. `generation` is drawn from a process-wide counter
//   that starts at 1: it identifies the picker in every message to the index writer.
// - Frecency comes from the frecency store (quarn/core/dbs); the picker only holds and forwards its handle.
// - `scanned_files` is the walk's progress count (0 at walk start, the exact count at its end);
//   `pending_rescans` counts explicit rescan requests that have not started yet (see RescanWaiter). They are
//   two counters: a walk resets its progress, which must not erase outstanding requests.
//   A C++ lock cannot be poisoned, so the library's "frecency lock poisoned" error never arises here.
// Thread-safety: options and limits are values; `ContentCacheBudget` counters and all signal members are
// atomics usable from any thread; a `FrecencySlot` is guarded by its reader-writer lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "quarn/core/dbs/frecency.h"
#include "quarn/core/git/repository.h"
#include "quarn/core/index/content_cache.h"
#include "quarn/core/index/items.h"

namespace quarn_search {

using dbs::PickerMode;
// "Editor" for 0, "Ai" for any other value.
std::string_view display(PickerMode mode);

// The limits a scan sets for a picker without an explicit budget, by its live file count: more than 50,000
// files 5,000 files and 128 MiB; more than 10,000 files 10,000 and 256 MiB; otherwise 30,000 and 512 MiB;
// 10 MiB per file in every tier.
ContentCacheLimits tiered_cache_limits(std::size_t live_files);

struct FilePickerOptions {
  std::optional<ContentCacheLimits> cache_budget;  // absent: the default budget
  std::string base_path;
  std::optional<std::chrono::nanoseconds> rescan_interval;  // absent: the writer's schedule decides
  GitRecencyConfig git_recency;
  bool warmup = false;
  bool content_indexing = false;
  PickerMode mode = PickerMode::Editor;
  bool watch = false;
  bool follow_symlinks = false;
  bool enable_root_scan = false;
  bool enable_home_scan = false;
};

// The frecency store of the service: absent when it did not open.
struct FrecencySlot {
  std::shared_mutex mu;
  std::shared_ptr<dbs::FrecencyTracker> tracker;  // guarded by `mu`
};

// The frecency store handle and the flag the service sends along with it (forwarded unchanged).
struct FrecencyHandle {
  std::shared_ptr<FrecencySlot> slot;
  bool flag = false;
};

// The published watcher state byte.
enum class WatcherStatus : std::uint8_t { Off = 0, FirstScan = 1, Pending = 2, Watching = 3, Failed = 4, Stopped = 5 };

struct ScanSignals {
  std::shared_ptr<std::atomic<bool>> walk_active;
  std::shared_ptr<std::atomic<bool>> watcher_ready;
  std::shared_ptr<std::atomic<std::uint8_t>> watcher_status;  // a WatcherStatus; FirstScan at creation
  std::shared_ptr<std::atomic<bool>> cancelled;
  std::shared_ptr<std::atomic<bool>> post_scan_snapshot;
  std::shared_ptr<std::atomic<bool>> scanning;
  std::shared_ptr<std::atomic<std::uint64_t>> scanned_files;
  std::shared_ptr<std::atomic<std::uint64_t>> pending_rescans;
  std::uint64_t generation = 0;

  static ScanSignals make();
  bool is_cancelled() const { return cancelled->load(std::memory_order_acquire); }
};

}  // namespace quarn_search
