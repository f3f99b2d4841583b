#include "watcher/open_file_limit.h"

#include "watcher/watch_errors.h"

#include <cerrno>
#include <charconv>
#include <fstream>
#include <string>
#include <sys/resource.h>

namespace tovanik::watcher {

std::optional<uint64_t> open_file_target(uint64_t soft, uint64_t hard, std::optional<int32_t> system_max) {
  uint64_t target = hard;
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
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

void raise_open_file_limit(const std::function<void(std::string_view)>& diagnostic) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const auto target = open_file_target(limit.rlim_cur, limit.rlim_max, read_nr_open());
  if (!target) return;
  const uint64_t old = limit.rlim_cur;
  limit.rlim_cur = *target;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    diagnostic("the file watcher could not raise its open file limit from " + std::to_string(old) + " to " +
               std::to_string(*target) + ": " + system_error_text(errno));
  }
}

}  // namespace tovanik::watcher
