// The configuration the host installs with configure.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>

#include "resource-monitor/command.h"

namespace tovanik::monitor {

struct MonitorConfig {
  std::uint32_t root_pid = 0;
  std::optional<std::chrono::milliseconds> sample_interval;  // none: periodic sampling off
  // pid -> optional start time in ms since the Unix epoch; one entry per pid.
  std::unordered_map<std::uint32_t, std::optional<std::uint64_t>> external_processes;
};

// 0 switches periodic sampling off; anything else is clamped to 250..60000 ms.
inline std::optional<std::chrono::milliseconds> sample_interval_from_ms(std::uint64_t ms) {
  if (ms == 0) return std::nullopt;
  if (ms < 250) ms = 250;
  if (ms > 60000) ms = 60000;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

// A later element with the same pid replaces the earlier one's start time.
inline std::unordered_map<std::uint32_t, std::optional<std::uint64_t>> external_process_map(
    std::span<const ExternalProcess> list) {
  std::unordered_map<std::uint32_t, std::optional<std::uint64_t>> map;
  for (const auto& e : list) map[e.pid] = e.start_time_ms;
  return map;
}

}  // namespace tovanik::monitor
