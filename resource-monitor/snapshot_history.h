// The bounded, oldest-first memory of recent snapshots that readHistory answers from.
//
// Limits hold after every append: at most 3600 snapshots, none more than an hour older than the
// newest append (nor newer than it: a wall clock set back drops the snapshots stamped after the new
// one), at most 20000 process plus external entries, and at most 64 MiB by a fixed byte estimate.
// Running totals keep an append proportional to what it adds and removes.
//
// Thread safety: none; owned by the main loop.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "resource-monitor/snapshot.h"

namespace tovanik::monitor {

struct HistoryLimits {
  std::size_t max_snapshots = 3600;
  std::uint64_t max_age_ms = 3600000;
  std::uint64_t max_entries = 20000;
  std::uint64_t max_estimated_bytes = 67108864;
  std::uint64_t max_window_ms = 3600000;
};

// 144 per snapshot, 144 plus the text lengths per process entry, 24 per external entry; saturating.
std::uint64_t estimated_bytes(const ResourceSnapshot& snapshot);
// Process entries plus external-process entries.
std::uint64_t entry_count(const ResourceSnapshot& snapshot);

class SnapshotHistory {
 public:
  SnapshotHistory() = default;
  explicit SnapshotHistory(HistoryLimits limits) : limits_(limits) {}

  // Stores a copy of the snapshot without its request id.
  void push(const ResourceSnapshot& snapshot);
  // Copies of the stored snapshots stamped within the last min(window_ms, 1 h) before `now_unix_ms`
  // (inclusive at both ends), oldest first.
  std::vector<ResourceSnapshot> select_window(std::uint64_t window_ms, std::uint64_t now_unix_ms) const;

  std::size_t size() const { return snapshots_.size(); }
  std::uint64_t entry_total() const { return entry_count_; }
  std::uint64_t estimated_bytes_total() const { return estimated_bytes_; }
  const std::deque<ResourceSnapshot>& snapshots() const { return snapshots_; }

 private:
  void remove_totals(const ResourceSnapshot& snapshot);

  HistoryLimits limits_;
  std::deque<ResourceSnapshot> snapshots_;
  std::uint64_t entry_count_ = 0;
  std::uint64_t estimated_bytes_ = 0;
};

}  // namespace tovanik::monitor
