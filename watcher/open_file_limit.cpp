/*
 * Raises the soft open-file limit as far as the hard limit and the system maximum allow. The
 * current limits are read first, open_file_target picks the value, and nothing is set when the
 * limits cannot be read or are already high enough.
 */
#include "watcher/open_file_limit.h"

#include "platform/process/this_process.h"
#include "watcher/watch_errors.h"

#include <cerrno>
#include <charconv>
#include <fstream>
#include <string>

namespace tovanik::watcher {

std::optional<uint64_t> open_file_target(uint64_t soft, uint64_t hard, std::optional<int32_t> system_max) {
  uint64_t target = hard;
  // Soft 1024, hard 1048576 and a system maximum of 65536 give 65536. A zero or negative maximum
  // is ignored.
  if (system_max && *system_max > 0) target = std::min(hard, static_cast<uint64_t>(*system_max));
  if (target > soft) return target;
  return std::nullopt;
}

namespace {

std::optional<int32_t> read_nr_open() {
  std::ifstream in("/proc/sys/fs/nr_open");
  std::string text;
  if (!(in >> text)) return std::nullopt;
  int32_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Refuses trailing characters and numbers too large for int32_t; the hard limit alone then
  // decides.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

void raise_open_file_limit(const std::function<void(std::string_view)>& diagnostic) {
  const auto limit = platform::process::open_file_limit();
  if (!limit) return;
  const auto target = open_file_target(limit->soft, limit->hard, read_nr_open());
  if (!target) return;
  if (const auto set = platform::process::set_open_file_soft_limit(*target); !set) {
    diagnostic("the file watcher could not raise its open file limit from " + std::to_string(limit->soft) + " to " +
               std::to_string(*target) + ": " + system_error_text(set.error()));
  }
}

}  // namespace tovanik::watcher
