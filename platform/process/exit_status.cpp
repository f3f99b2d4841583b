/*
 * Unpacks the kernel's wait status with the wait macros and looks up signal names in the C
 * library's table.
 */
#include "platform/process/exit_status.h"

#include <string.h>
#include <sys/wait.h>

namespace platform::process {

ExitStatus ExitStatus::from_wait_status(int raw) noexcept {
  ExitStatus s;
  s.raw = raw;
  if (WIFEXITED(raw)) {
    // `kind` is already Exited by default. A raw status of 768 (3 * 256) gives code 3.
    s.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    s.kind = Kind::Signaled;
    s.code = WTERMSIG(raw);
    s.core_dumped = WCOREDUMP(raw);
  } else {
    // Neither an exit nor a death by signal, such as a stop: `code` stays 0 and only `raw` tells
    // more.
    s.kind = Kind::Other;
  }
  return s;
}

std::optional<std::string_view> signal_abbreviation(int signal) noexcept {
  const char* name = ::sigabbrev_np(signal);
  if (name == nullptr) return std::nullopt;
  return std::string_view(name);
}

}  // namespace platform::process
