// The running process itself: its ids, the effective user it runs as (the one the kernel checks file
// access against and records as the owner of what the process makes), how it ends without running destructors, and the process-wide
// settings a program makes once at start (standard descriptors, SIGPIPE, an interrupt descriptor).
//
// Contract
// - `exit_now` ends the process at once with `status`: no atexit handlers, no static destructors, no
//   flush of stdio buffers (threads that still run cannot trip over destroyed statics).
// - `open_missing_standard_streams` opens the null device on each of descriptors 0, 1 and 2 that is not
//   open, so nothing the program opens later lands on a standard stream's number.
// - `ignore_broken_pipe`: a write to a pipe or socket whose reader is gone fails with EPIPE rather than
//   ending the process.
// - `interrupt_descriptor` installs a SIGINT handler once and returns the read end of a non-blocking,
//   close-on-exec pipe that receives a byte on every SIGINT (the handler is async-signal-safe); the errno
//   when the pipe or the handler cannot be made (nothing is then installed). Call once per process.
// - `process_exists` tells whether a process id is in use (one this process may not signal counts too);
//   an id is reused once its process is gone, so the answer is about the id, not a process.
// - `open_file_limit` is RLIMIT_NOFILE: the soft limit in force and the hard ceiling it may be raised to;
//   `set_open_file_soft_limit` changes the soft one (at most the hard one). Errors are errno values.
// Thread safety: the ids from any thread; the settings once, before other threads start.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>

#include "platform/process/processes.h"

namespace platform::process {

Pid current_id() noexcept;
Pid parent_id() noexcept;
uid_t effective_user_id() noexcept;
[[noreturn]] void exit_now(int status) noexcept;
void open_missing_standard_streams() noexcept;
void ignore_broken_pipe() noexcept;
std::expected<int, int> interrupt_descriptor() noexcept;

bool process_exists(Pid pid) noexcept;

struct OpenFileLimit {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};
std::expected<OpenFileLimit, int> open_file_limit() noexcept;
std::expected<void, int> set_open_file_soft_limit(std::uint64_t soft) noexcept;

}  // namespace platform::process
