// How a child process ended, as this layer's own record rather than the kernel's packed wait status.
//
// Thread-safety: values; `signal_abbreviation` reads only constant tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::process {

struct ExitStatus {
  enum class Kind : std::uint8_t { Exited, Signaled, Other };
  Kind kind = Kind::Exited;
  int code = 0;              // Exited: the exit code; Signaled: the signal's number
  bool core_dumped = false;  // Signaled: a core file was written
  int raw = 0;               // the wait status as the system reported it (what `Other` has to show)

  static ExitStatus from_wait_status(int raw) noexcept;
  bool operator==(const ExitStatus&) const = default;
};

// The signal's name without "SIG" ("KILL" for 9); nothing for a number the system has no name for.
std::optional<std::string_view> signal_abbreviation(int signal) noexcept;

}  // namespace platform::process
