// Reading the operating system's process table, one process at a time.
//
// `ProcessReader` is the only place where this layer touches the operating system; `ProcessList`
// (process_list.h) builds the sampling semantics on top of it, so a backend for another platform only
// has to implement this interface. The Linux backend reads /proc.
//
// Thread safety: a reader holds no mutable state after construction; its methods may be called from
// any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/proc/process_status.h"

namespace platform::proc {

// What the kernel reports about one process in a single read. Times are wall-clock based
// (microseconds since the Unix epoch) so that a reused pid shows up as a different start.
struct ProcessStat {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;  // 0 when the process has no parent
  std::int32_t process_group = 0;
  std::string name;  // the kernel's short command name, raw bytes (not necessarily UTF-8)
  ProcessStatus status;
  std::int64_t start_time_us = 0;
  std::uint64_t cpu_time_us = 0;  // user plus system time since the process started
  std::uint64_t resident_bytes = 0;
  std::uint64_t virtual_bytes = 0;
};

// Storage traffic since the process started (bytes that reached or came from the block layer).
struct ProcessIo {
  std::uint64_t read_bytes = 0;
  std::uint64_t write_bytes = 0;
};

struct ReadError {
  int error_number = 0;  // errno of the failed call
  std::string what;
};

class ProcessReader {
 public:
  virtual ~ProcessReader() = default;

  // Every process id in the table, in the order the kernel enumerates them.
  virtual std::expected<std::vector<std::uint32_t>, ReadError> list_pids() const = 0;
  // Nothing when the process does not exist (any more) or cannot be read.
  virtual std::optional<ProcessStat> read_stat(std::uint32_t pid) const = 0;
  virtual std::optional<ProcessIo> read_io(std::uint32_t pid) const = 0;
  // The command-line arguments as raw byte strings; an empty list for processes without any
  // (kernel threads, zombies). At most `max_bytes` bytes of the command line are read.
  virtual std::optional<std::vector<std::string>> read_arguments(std::uint32_t pid,
                                                                 std::size_t max_bytes) const = 0;
};

// The reader of the platform this program runs on.
std::unique_ptr<ProcessReader> make_system_process_reader();

}  // namespace platform::proc
