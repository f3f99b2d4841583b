// Process-wide crash state: where a crash report of this process goes besides standard error.
//
// Contract
// - `record_log_path` stores the run's log file path once per process; later calls change nothing. It
//   returns the path recorded first and whether this call recorded it.
// - `replace_crash_fd` stores a descriptor of the run's log file opened for appending, with one atomic
//   exchange, and closes the descriptor it replaces (when that is >= 0). `crash_fd` is -1 until then.
//   The SIGSEGV action reads it with one atomic load, so it must stay open for the life of the process.
// Thread-safety: all functions may be called from any thread; `crash_fd` is async-signal-safe.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace quarn_search::crash {

std::pair<std::string, bool> record_log_path(std::string path);
std::optional<std::string> log_path();

void replace_crash_fd(int fd);
int crash_fd();

}  // namespace quarn_search::crash
