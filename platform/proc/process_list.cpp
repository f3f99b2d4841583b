/*
 * Builds a fresh table of processes on each refresh and replaces the old one with it at the end.
 * Both public refreshes go through refresh(), which asks the reader for each pid's stat and then
 * for the optional figures requested. The old table stays in place meanwhile, because CPU usage is
 * worked out against its entries and the time of the last refresh.
 */
#include "platform/proc/process_list.h"

namespace platform::proc {

std::expected<void, ReadError> ProcessList::refresh_all(const ProcessFigures& figures, const RefreshTime& now) {
  auto pids = reader_->list_pids();
  if (!pids) return std::unexpected(pids.error());
  refresh(*pids, figures, now);
  return {};
}

void ProcessList::refresh_pids(std::span<const std::uint32_t> pids, const ProcessFigures& figures,
                               const RefreshTime& now) {
  refresh(pids, figures, now);
}

const ListedProcess* ProcessList::find(std::uint32_t pid) const {
  auto it = processes_.find(pid);
  return it == processes_.end() ? nullptr : &it->second;
}

void ProcessList::refresh(std::span<const std::uint32_t> pids, const ProcessFigures& figures,
                          const RefreshTime& now) {
  // Stays 0 on the first refresh or when the clock has not advanced; no percentage is computed
  // then, which also avoids dividing by zero.
  std::int64_t elapsed_us = 0;
  if (last_refresh_ && now.monotonic > *last_refresh_) {
    elapsed_us = std::chrono::duration_cast<std::chrono::microseconds>(now.monotonic - *last_refresh_).count();
  }
  std::unordered_map<std::uint32_t, ListedProcess> next;
  next.reserve(pids.size());
  for (std::uint32_t pid : pids) {
    // A pid given twice is read once.
    if (next.contains(pid)) continue;
    auto stat = reader_->read_stat(pid);
    // A process can end between the listing and this read; it is simply left out.
    if (!stat) continue;
    ListedProcess p;
    p.pid = pid;
    if (stat->parent_pid != 0) p.parent = stat->parent_pid;
    p.name = std::move(stat->name);
    p.status = stat->status;
    p.start_time_us = stat->start_time_us;
    p.start_time_s = stat->start_time_us > 0 ? static_cast<std::uint64_t>(stat->start_time_us / 1000000) : 0;
    // A wall clock at or before the start time gives 0 rather than a negative number turned into a
    // huge unsigned one.
    p.run_time_s = now.wall_us > stat->start_time_us
                       ? static_cast<std::uint64_t>((now.wall_us - stat->start_time_us) / 1000000)
                       : 0;
    if (figures.cpu) {
      p.cpu_time_us = stat->cpu_time_us;
      p.cpu_time_ms = stat->cpu_time_us / 1000;
      auto old = processes_.find(pid);
      // The start times must match, or the pid has passed to another process. The last condition
      // keeps the unsigned subtraction below from wrapping.
      if (old != processes_.end() && old->second.start_time_us == stat->start_time_us && elapsed_us > 0 &&
          stat->cpu_time_us >= old->second.cpu_time_us) {
        double used = static_cast<double>(stat->cpu_time_us - old->second.cpu_time_us);
        // 500000 microseconds used over 2000000 elapsed gives 25. Several busy threads can take it
        // past 100.
        p.cpu_percent = static_cast<float>(used * 100.0 / static_cast<double>(elapsed_us));
      }
    }
    if (figures.memory) {
      p.resident_bytes = stat->resident_bytes;
      p.virtual_bytes = stat->virtual_bytes;
    }
    if (figures.storage_io) {
      // Another user's process hides its counters; it still has an entry, with zeros.
      if (auto io = reader_->read_io(pid)) {
        p.read_bytes = io->read_bytes;
        p.written_bytes = io->write_bytes;
      }
    }
    if (figures.arguments) {
      if (auto args = reader_->read_arguments(pid, figures.arguments_max_bytes)) p.arguments = std::move(*args);
    }
    next.emplace(pid, std::move(p));
  }
  // Replaced only after the loop, which still looks up old entries; pids not read this time
  // disappear here.
  processes_ = std::move(next);
  last_refresh_ = now.monotonic;
}

}  // namespace platform::proc
