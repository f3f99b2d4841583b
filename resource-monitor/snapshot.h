// One sample of the monitored process tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "resource-monitor/command.h"

namespace tovanik::monitor {

struct ProcessSample {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;  // 0 when the process has no parent
  std::uint64_t start_time_ms = 0;
  std::uint64_t run_time_ms = 0;
  std::string name;     // at most 1024 bytes
  std::string command;  // at most 16384 bytes
  std::string status;   // at most 256 bytes
  float cpu_percent = 0;  // percent of one processor
  std::uint64_t cpu_time_ms = 0;
  std::uint64_t resident_bytes = 0;
  std::uint64_t virtual_bytes = 0;
  std::uint64_t io_read_bytes = 0;
  std::uint64_t io_write_bytes = 0;
  bool io_all = false;  // clear: the I/O counters count storage traffic only

  friend bool operator==(const ProcessSample&, const ProcessSample&) = default;
};

struct ResourceSnapshot {
  std::uint64_t sequence = 0;
  std::uint64_t sampled_at_unix_ms = 0;
  std::uint64_t collection_duration_micros = 0;
  std::uint64_t scanned_process_count = 0;
  std::uint64_t retained_process_count = 0;
  std::uint64_t inaccessible_process_count = 0;
  std::optional<std::string> request_id;
  std::vector<ExternalProcess> external_processes;  // every entry carries its start time
  std::vector<ProcessSample> processes;             // ascending pid

  friend bool operator==(const ResourceSnapshot&, const ResourceSnapshot&) = default;
};

inline constexpr std::size_t kNameMaxBytes = 1024;
inline constexpr std::size_t kCommandMaxBytes = 16384;
inline constexpr std::size_t kStatusMaxBytes = 256;

}  // namespace tovanik::monitor
