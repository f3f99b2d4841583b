// Logging set-up of a quarn-mcp process: one log file per run, pruning of earlier runs, the non-blocking
// writer, the filter and the crash hooks.
//
// Contract
// - `init_tracing(path, level, retain)` is called once per process, on the main thread, before other
//   logging. It creates the log directory (missing directories mode 0700), names the run file
//   "<stem>+<start seconds>+<pid>.<ext>" beside the configured path, records it as the crash log, opens it
//   (mode 0600) for the crash hooks and installs them, prunes earlier runs to `retain` (default 20),
//   starts the writer (which stops at `kRunLogByteCap` bytes, see writer.h) and installs the subscriber.
//   The filter comes from the QUARN_LOG directives, or from `parse_log_level(level)` when they yield none.
//   Returns the run file's path (lossy UTF-8), or the I/O error of creating the directory or opening the
//   file for the writer.
//   A second call returns the first call's path and does nothing else.
// - `rotate_logs` keeps the `retain` newest run files of one stem and extension (by their own mtime,
//   links not followed) and deletes the others, except files whose process (the pid in the name) is still
//   alive: a long-lived process sharing the log path keeps its file. Errors are ignored: a directory that
//   cannot be listed deletes nothing, a listing that breaks off prunes among the files it gave (so the
//   `retain` newest of the whole directory always stay), and a file whose time cannot be read is neither
//   counted nor deleted. The listing and the times go through `files` (null: the real file system).
// - `flush_log(timeout)` waits (bounded) until queued lines are written; a no-op without set-up.
// Thread-safety: `init_tracing` on the main thread only; the others from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quarn/core/error/error.h"

namespace platform::fs {
class FileSystem;
}

namespace quarn_search::log {

inline constexpr std::size_t kDefaultRetainRuns = 20;

std::expected<std::string, IoError> init_tracing(const std::filesystem::path& log_file,
                                                 std::optional<std::string_view> level,
                                                 std::optional<std::size_t> retain_runs = std::nullopt);

// The pieces of the run file name, exposed for tests and for callers that predict the name.
struct RunLogName {
  std::filesystem::path directory;  // empty: the current directory
  std::string stem;
  std::string extension;
};
RunLogName split_log_path(const std::filesystem::path& log_file);
std::filesystem::path run_log_path(const RunLogName& name, std::uint64_t start_seconds, std::uint32_t pid);

// Whether the process with this id still exists. Injectable for tests.
using IsAlive = std::function<bool(std::uint32_t pid)>;
bool process_alive(std::uint32_t pid);

void rotate_logs(const std::filesystem::path& directory, std::string_view stem, std::string_view extension,
                 std::size_t retain, const IsAlive& is_alive = process_alive,
                 platform::fs::FileSystem* files = nullptr);

bool flush_log(std::chrono::milliseconds timeout);

}  // namespace quarn_search::log
