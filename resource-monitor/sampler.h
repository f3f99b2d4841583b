// Taking one sample of the monitored process tree.
//
// The tree is the root and the registered external processes that exist, with their descendants,
// following only children that did not start earlier than their parent (a child older than its
// parent holds a reused parent pid). Two process lists feed a sample: the persistent list, refreshed
// for every process with CPU figures only and kept across samples so CPU usage is measured between
// refreshes; and a fresh list per sample, read only for the tree's pids, with memory, storage I/O
// and command lines. All-process refreshes are spaced at least 200 ms apart.
//
// Thread safety: none; everything runs on the main loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/proc/process_list.h"
#include "resource-monitor/clock.h"
#include "resource-monitor/monitor_config.h"
#include "resource-monitor/snapshot.h"

namespace tovanik::monitor {

inline constexpr std::chrono::milliseconds kCpuRefreshSpacing{200};

struct SamplerState {
  SamplerState(const platform::proc::ProcessReader& reader, Clock& clock, std::uint32_t own_pid)
      : reader(&reader), clock(&clock), own_pid(own_pid), persistent(reader) {}

  const platform::proc::ProcessReader* reader;
  Clock* clock;
  std::uint32_t own_pid;
  platform::proc::ProcessList persistent;
  std::optional<Clock::Instant> last_cpu_refresh;
  std::uint64_t sequence = 0;
};

struct CollectedProcesses {
  std::vector<ExternalProcess> matched_external;  // start times from the process table
  std::unordered_set<std::uint32_t> retained;
  std::uint64_t scanned_count = 0;
};

// Refreshes the persistent list, computes the tree and marks the end of this collection.
CollectedProcesses collect_processes(SamplerState& state, const MonitorConfig& config);

// The configured external processes that exist in `start_ms_by_pid`; a given start time must agree
// with the process's start to the second.
std::vector<ExternalProcess> match_external_processes(
    const std::unordered_map<std::uint32_t, std::optional<std::uint64_t>>& configured,
    const std::unordered_map<std::uint32_t, std::uint64_t>& start_ms_by_pid);

// One entry, or nothing when the process is missing from either list or its start disagrees.
std::optional<ProcessSample> build_process_sample(const platform::proc::ProcessList& persistent,
                                                  const platform::proc::ProcessList& fresh,
                                                  std::optional<__int128> start_offset_s, std::uint32_t pid);

// Never fails: processes that cannot be read are counted as inaccessible.
ResourceSnapshot take_sample(SamplerState& state, const MonitorConfig& config,
                             std::optional<std::string> request_id);

}  // namespace tovanik::monitor
