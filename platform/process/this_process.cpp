#include "platform/process/this_process.h"

#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

namespace platform::process {

Pid current_pid() noexcept { return static_cast<Pid>(::getpid()); }

bool process_exists(Pid pid) noexcept {
  if (pid <= 0) return false;  // 0 and negative ids name process groups
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::expected<OpenFileLimit, int> open_file_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(errno);
  return OpenFileLimit{limit.rlim_cur, limit.rlim_max};
}

std::expected<void, int> set_open_file_soft_limit(std::uint64_t soft) noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(errno);
  limit.rlim_cur = static_cast<rlim_t>(soft);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace platform::process
