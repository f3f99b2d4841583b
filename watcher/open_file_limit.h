// Raising the open-file limit at start-up: every watched folder may hold a descriptor while it is listed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace tovanik::watcher {

// The soft limit to set, or nothing to keep the current one. `system_max` is the system's per-process
// maximum (/proc/sys/fs/nr_open) when it could be read.
std::optional<uint64_t> open_file_target(uint64_t soft, uint64_t hard, std::optional<int32_t> system_max);

// Raises the soft limit towards the target; a failure is reported through `diagnostic` and ignored.
void raise_open_file_limit(const std::function<void(std::string_view)>& diagnostic);

}  // namespace tovanik::watcher
