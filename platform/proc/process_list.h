// A list of processes refreshed from a `ProcessReader`, measuring CPU usage between refreshes.
//
// A list keeps each process from one refresh to the next: the CPU usage of a process is its CPU time
// used since the previous refresh of the same list divided by the time elapsed between the two
// refreshes. A process first seen by a refresh (or a pid that now belongs to a process with another
// start time) reports 0 %.
//
// The caller passes the current times into every refresh, so tests control them.
//
// Thread safety: none; one owner at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/proc/process_reader.h"
#include "platform/proc/process_status.h"

namespace platform::proc {

// Which optional figures a refresh reads besides the always-present identity (pid, parent, name,
// status, start and run time).
struct ProcessFigures {
  bool cpu = false;         // CPU usage and accumulated CPU time
  bool memory = false;      // resident and virtual bytes
  bool storage_io = false;  // storage read and write bytes
  bool arguments = false;   // command-line arguments
  std::size_t arguments_max_bytes = 256 * 1024;
};

struct RefreshTime {
  std::chrono::steady_clock::time_point monotonic;
  std::int64_t wall_us = 0;  // microseconds since the Unix epoch
};

struct ListedProcess {
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> parent;
  std::string name;  // raw bytes
  ProcessStatus status;
  std::uint64_t start_time_s = 0;  // whole seconds since the Unix epoch
  std::uint64_t run_time_s = 0;
  float cpu_percent = 0;  // percent of one processor
  std::uint64_t cpu_time_ms = 0;
  std::uint64_t resident_bytes = 0;
  std::uint64_t virtual_bytes = 0;
  std::uint64_t read_bytes = 0;
  std::uint64_t written_bytes = 0;
  std::vector<std::string> arguments;  // raw bytes

  // Exact figures of the last refresh, kept to measure the next one against.
  std::int64_t start_time_us = 0;
  std::uint64_t cpu_time_us = 0;
};

class ProcessList {
 public:
  explicit ProcessList(const ProcessReader& reader) : reader_(&reader) {}

  // Refreshes every process of the machine; processes that ended are removed. Fails only when the
  // process table itself cannot be enumerated (the list is then left as it was).
  std::expected<void, ReadError> refresh_all(const ProcessFigures& figures, const RefreshTime& now);
  // Refreshes exactly the listed pids; afterwards the list holds those of them that exist.
  void refresh_pids(std::span<const std::uint32_t> pids, const ProcessFigures& figures, const RefreshTime& now);

  std::size_t size() const { return processes_.size(); }
  const ListedProcess* find(std::uint32_t pid) const;
  const std::unordered_map<std::uint32_t, ListedProcess>& processes() const { return processes_; }

 private:
  void refresh(std::span<const std::uint32_t> pids, const ProcessFigures& figures, const RefreshTime& now);

  const ProcessReader* reader_;
  std::unordered_map<std::uint32_t, ListedProcess> processes_;
  std::optional<std::chrono::steady_clock::time_point> last_refresh_;
};

}  // namespace platform::proc
