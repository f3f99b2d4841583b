/*
 * Each push adds the new snapshot to the deque and the running totals first and evicts afterwards:
 * whatever is stamped later than the new one, then from the front until the limits hold. Every
 * removal goes through remove_totals, which recomputes the figures that were added, so the totals
 * follow the deque. select_window only reads and hands out copies.
 */
#include "resource-monitor/snapshot_history.h"

#include <algorithm>

namespace tovanik::monitor {
namespace {

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}
std::uint64_t sub_sat(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

std::uint64_t estimated_bytes(const ResourceSnapshot& snapshot) {
  std::uint64_t total = 144;
  for (const auto& p : snapshot.processes) {
    total = add_sat(total, 144);
    total = add_sat(total, p.name.size());
    total = add_sat(total, p.command.size());
    total = add_sat(total, p.status.size());
  }
  for (std::size_t i = 0; i < snapshot.external_processes.size(); ++i) total = add_sat(total, 24);
  return total;
}

std::uint64_t entry_count(const ResourceSnapshot& snapshot) {
  return add_sat(snapshot.processes.size(), snapshot.external_processes.size());
}

// Must see the snapshot before its strings are moved away or the element is popped, as the figures
// are recomputed from its contents.
void SnapshotHistory::remove_totals(const ResourceSnapshot& snapshot) {
  entry_count_ = sub_sat(entry_count_, entry_count(snapshot));
  estimated_bytes_ = sub_sat(estimated_bytes_, estimated_bytes(snapshot));
}

void SnapshotHistory::push(const ResourceSnapshot& snapshot) {
  const std::uint64_t stamp = snapshot.sampled_at_unix_ms;
  const bool clock_went_back = !snapshots_.empty() && snapshots_.back().sampled_at_unix_ms > stamp;

  ResourceSnapshot copy = snapshot;
  copy.request_id.reset();
  entry_count_ = add_sat(entry_count_, entry_count(copy));
  estimated_bytes_ = add_sat(estimated_bytes_, estimated_bytes(copy));
  snapshots_.push_back(std::move(copy));

  // Dropping later stamps keeps the deque in ascending order, which lets the age check below look
  // at the front alone.
  if (clock_went_back) {
    std::deque<ResourceSnapshot> kept;
    for (auto& s : snapshots_) {
      if (s.sampled_at_unix_ms > stamp) {
        remove_totals(s);
      } else {
        kept.push_back(std::move(s));
      }
    }
    snapshots_ = std::move(kept);
  }

  // With a stamp of 10000000 and the default age the cutoff is 6400000, and a snapshot stamped
  // exactly that stays.
  const std::uint64_t cutoff = sub_sat(stamp, limits_.max_age_ms);
  // The new snapshot is not exempt: under the default limits one with 20001 entries evicts
  // everything, itself included.
  while (!snapshots_.empty() &&
         (snapshots_.size() > limits_.max_snapshots || snapshots_.front().sampled_at_unix_ms < cutoff ||
          entry_count_ > limits_.max_entries || estimated_bytes_ > limits_.max_estimated_bytes)) {
    remove_totals(snapshots_.front());
    snapshots_.pop_front();
  }
}

std::vector<ResourceSnapshot> SnapshotHistory::select_window(std::uint64_t window_ms,
                                                             std::uint64_t now_unix_ms) const {
  const std::uint64_t start = sub_sat(now_unix_ms, std::min(window_ms, limits_.max_window_ms));
  std::vector<ResourceSnapshot> selected;
  for (const auto& s : snapshots_) {
    if (s.sampled_at_unix_ms >= start && s.sampled_at_unix_ms <= now_unix_ms) selected.push_back(s);
  }
  return selected;
}

}  // namespace tovanik::monitor
