// CPU topology: the machine's core levels (performance / efficiency) as the worker-pool sizing needs them.
//
// Contract
// - `CoreLevels` mirrors a per-level topology query that can fail at each step: a missing value means the
//   read failed. Level 0 is the fastest level. Names are "performance" or "efficiency" from the Linux
//   reader; the sizing rules also accept "standard" and "super", and treat anything else as unreadable.
// - `read_core_levels` reads Linux sysfs (under `sysfs_root`, default "/sys") limited to the CPUs of the
//   calling thread's affinity mask. Physical cores are distinct (package, core) pairs. Intel hybrid parts
//   split by the `cpu_core` / `cpu_atom` PMU CPU lists; parts with unequal `cpu_capacity` split into the
//   highest-capacity level and an efficiency level; everything else is one "performance" level.
// - `online_processors` is sysconf(_SC_NPROCESSORS_ONLN); 0 when that fails.
// Thread-safety: pure readers, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::cpu {

struct CoreLevel {
  std::optional<std::string> name;            // missing: the name could not be read or was not UTF-8
  std::optional<std::int32_t> physical_cores;  // missing: the count could not be read
};

struct CoreLevels {
  std::optional<std::int32_t> level_count;  // missing: the topology cannot be read at all
  std::vector<CoreLevel> levels;            // one per level, may be shorter than level_count on failure
  std::optional<std::int32_t> level0_physical_cores;  // the fastest level's physical cores, if readable
};

// The set of CPU numbers this thread may run on (sched_getaffinity); empty when it cannot be read.
std::vector<int> allowed_cpus();

CoreLevels read_core_levels(const std::filesystem::path& sysfs_root, const std::vector<int>& allowed);
inline CoreLevels read_core_levels() { return read_core_levels("/sys", allowed_cpus()); }

long online_processors();

// Parses a kernel CPU list such as "0-3,8,10-11"; nullopt on malformed text.
std::optional<std::vector<int>> parse_cpu_list(std::string_view text);

}  // namespace platform::cpu
