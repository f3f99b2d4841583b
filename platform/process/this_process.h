// The running process as the system sees it: its id, whether another process id is in use, and its limit
// of open files.
// Errors are errno values (positive). Thread safety: any thread (the limit is process-wide state: raise it
// at start-up, before threads open files).
#pragma once

#include <cstdint>
#include <expected>

#include "platform/process/processes.h"

namespace platform::process {

Pid current_pid() noexcept;

// Whether a process with id `pid` exists (one this process may not signal counts too). An id is reused once
// its process is gone, so the answer is about the id, not the process that once had it.
bool process_exists(Pid pid) noexcept;

// The open-file limit (RLIMIT_NOFILE): the soft limit in force and the hard ceiling it may be raised to.
struct OpenFileLimit {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};
std::expected<OpenFileLimit, int> open_file_limit() noexcept;
// Sets the soft limit to `soft` (at most the hard one), keeping the hard limit.
std::expected<void, int> set_open_file_soft_limit(std::uint64_t soft) noexcept;

}  // namespace platform::process
