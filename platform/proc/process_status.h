// The scheduling state of a process, in the vocabulary the monitor reports.
#pragma once

#include <cstdint>
#include <string>

namespace platform::proc {

enum class ProcessStatusKind : std::uint8_t {
  Idle,
  Run,
  Sleep,
  Stop,
  Zombie,
  Tracing,
  Dead,
  Wakekill,
  Waking,
  Parked,
  LockBlocked,
  UninterruptibleDiskSleep,
  Suspended,
  Unknown,  // carries the platform's raw code
};

struct ProcessStatus {
  ProcessStatusKind kind = ProcessStatusKind::Unknown;
  std::uint32_t unknown_code = 0;  // meaningful only for Unknown

  friend bool operator==(const ProcessStatus&, const ProcessStatus&) = default;
};

// Maps the state letter of Linux's /proc/<pid>/stat; an unknown letter keeps its byte value.
ProcessStatus status_from_linux_state(char state);

// "Run", "Sleep", ..., "Unknown(<code>)".
std::string status_word(const ProcessStatus& status);

}  // namespace platform::proc
