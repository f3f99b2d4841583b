/*
 * Sets up logging for one run of the process: it gives the run a file of its own, prunes the files
 * of older runs and connects the logger to a background writer. init_tracing drives the rest, from
 * splitting the requested path and creating the directory to rotation and the filter. The run's
 * start time and pid are part of the file name, and rotation later reads the pid back to spare
 * files of running processes. The first call that records its path fixes the log file, and later
 * calls get that path back. flush_log works on the writer that init_tracing started.
 */
#include "quarn/core/log/init.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "platform/io/io.h"
#include "quarn/core/crash/crash_state.h"
#include "quarn/core/crash/panic.h"
#include "common/utf8/utf8.h"
#include "platform/fs/fs.h"
#include "platform/fs/open_file.h"
#include "platform/process/this_process.h"
#include "quarn/core/log/env_filter.h"
#include "quarn/core/log/logger.h"
#include "quarn/core/log/writer.h"

namespace quarn_search::log {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "quarn_search::log";
constexpr int kWorkingDirectory = platform::fs::kWorkingDirectory;

std::shared_ptr<NonBlockingWriter> g_writer;  // set once by init_tracing, on the main thread

// Creates `dir` and its missing ancestors with mode 0700 (logs hold queries and paths).
std::optional<IoError> create_private_dirs(const fs::path& dir) {
  // A bare file name such as "quarn.log" has an empty parent, meaning the current directory, so
  // there is nothing to create.
  if (dir.empty()) return std::nullopt;
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    const int rc = platform::fs::system().make_directory(kWorkingDirectory, partial.c_str(), 0700);
    // An existing part is fine and keeps the mode it has; 0700 applies just to directories created
    // here.
    if (rc != 0 && rc != -EEXIST) {
      return IoError::from_errno(-rc);
    }
  }
  // EEXIST does not tell what exists. A plain file in the last place would pass the loop, so the
  // type is checked separately.
  platform::fs::FileStat st;
  if (const int rc =
          platform::fs::system().stat(kWorkingDirectory, dir.c_str(), true, platform::fs::stat_field::kType, st);
      rc != 0) {
    return IoError::from_errno(-rc);
  }
  if (!st.is_directory()) return IoError::from_errno(ENOTDIR);
  return std::nullopt;
}

// A descriptor, or the negative errno.
int open_append(const fs::path& p) { return platform::fs::open_append(p.c_str(), 0600); }

void panic_event(std::string_view message, std::string_view location) {
  QLOG_ERROR(kTarget, "PANIC occurred in QUARN", {{"panic.message", message}, {"panic.location", location}});
}

// The pid part of "<stem>+<secs>+<pid>.<ext>", when it is a number.
std::optional<std::uint32_t> pid_of(std::string_view name, std::string_view ext) {
  // The name must end in "." and ext, as rotate_logs has checked, or this would cut off the wrong
  // characters. With "log", "quarn+1700000000+4321.log" becomes "quarn+1700000000+4321", and the
  // text after the last plus gives 4321.
  name.remove_suffix(ext.size() + 1);
  const std::size_t plus = name.rfind('+');
  if (plus == std::string_view::npos) return std::nullopt;
  const std::string_view digits = name.substr(plus + 1);
  std::uint32_t pid = 0;
  const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // The whole rest has to be digits: "12a" stops early and a number above 32 bits reports an
  // error, and both count as no pid.
  if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return pid;
}

}  // namespace

RunLogName split_log_path(const fs::path& log_file) {
  // Trailing separators do not make a different file name ("logs/" names "logs").
  std::string text = log_file.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const fs::path p(text);
  RunLogName out;
  if (!p.has_relative_path()) {
    out.directory = ".";  // "/" or "": no parent at all
  } else {
    out.directory = p.parent_path();
  }
  std::string file = p.has_relative_path() ? p.filename().native() : std::string();
  // "." and ".." name directories, so they fall back to the default file name.
  if (file == "." || file == "..") file.clear();
  std::optional<std::string> stem, ext;
  if (!file.empty()) {
    const std::size_t dot = file.rfind('.');
    // The last dot splits the name: "a.tar.gz" gives "a.tar" and "gz". A leading dot belongs to
    // the stem, so ".hidden" keeps its full name and gets the extension "log".
    if (dot == std::string::npos || dot == 0) {
      stem = file;
    } else {
      stem = file.substr(0, dot);
      ext = file.substr(dot + 1);
    }
  }
  out.stem = stem && common::utf8::is_valid(*stem) ? *stem : "quarn";
  out.extension = ext && common::utf8::is_valid(*ext) ? *ext : "log";
  return out;
}

// For "/logs/app.txt", start 100 and pid 7 this gives "/logs/app+100+7.txt". rotate_logs and
// pid_of depend on this layout, so a change here needs one there.
fs::path run_log_path(const RunLogName& name, std::uint64_t start_seconds, std::uint32_t pid) {
  return name.directory / fmt::format("{}+{}+{}.{}", name.stem, start_seconds, pid, name.extension);
}

bool process_alive(std::uint32_t pid) {
  // Zero names no single process, and larger values do not fit a signed 32-bit pid, so neither is
  // passed on.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
  return platform::process::process_exists(static_cast<platform::process::Pid>(pid));
}

// Keeps the newest retain files of this stem and extension. Older ones are removed unless their
// process still runs, so more than retain files can remain. Errors are not reported: a file that
// cannot be examined is skipped, and an unreadable directory ends the work.
void rotate_logs(const fs::path& directory, std::string_view stem, std::string_view extension, std::size_t retain,
                 const IsAlive& is_alive, platform::fs::FileSystem* file_system) {
  platform::fs::FileSystem& files = platform::fs::or_system(file_system);
  const fs::path dir = directory.empty() ? fs::path(".") : directory;
  const std::string prefix = fmt::format("{}+", stem);
  const std::string suffix = fmt::format(".{}", extension);
  struct Candidate {
    platform::fs::Timestamp mtime;
    fs::path path;
    std::string name;
  };
  std::vector<Candidate> candidates;
  const int dir_fd = files.open_directory(kWorkingDirectory, dir.c_str());
  if (dir_fd < 0) return;
  alignas(platform::fs::kListAlignment) char buf[8192];
  long n;
  while ((n = files.list(dir_fd, buf, sizeof buf)) > 0) {
    for (const platform::fs::DirEntry& entry : platform::fs::DirEntries(buf, n)) {
      const std::string name(entry.name);
      if (name == "." || name == "..") continue;
      // The length check keeps prefix and suffix from overlapping and makes the subtraction below
      // stay in range.
      if (!common::utf8::is_valid(name) || name.size() < prefix.size() + suffix.size()) continue;
      if (name.compare(0, prefix.size(), prefix) != 0) continue;
      if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
      fs::path path = dir / name;
      platform::fs::FileStat st;
      if (files.stat(kWorkingDirectory, path.c_str(), false, platform::fs::stat_field::kMtime, st) != 0) continue;
      candidates.push_back({st.mtime, std::move(path), name});
    }
  }
  files.close(dir_fd);
  if (candidates.size() <= retain) return;
  // Newest first, with nanoseconds deciding within the same second, so everything from index
  // retain on is a candidate for removal.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.mtime.sec != b.mtime.sec) return a.mtime.sec > b.mtime.sec;
    return a.mtime.nsec > b.mtime.nsec;
  });
  for (std::size_t i = retain; i < candidates.size(); ++i) {
    const auto pid = pid_of(candidates[i].name, extension);
    if (pid && is_alive(*pid)) continue;  // still written by a running process: never delete
    files.remove(kWorkingDirectory, candidates[i].path.c_str());
  }
}

std::expected<std::string, IoError> init_tracing(const fs::path& log_file, std::optional<std::string_view> level,
                                                 std::optional<std::size_t> retain_runs) {
  const RunLogName name = split_log_path(log_file);
  if (auto err = create_private_dirs(name.directory)) return std::unexpected(*err);

  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which would become a huge number when cast to
  // unsigned.
  const std::uint64_t secs =
      now.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  const auto pid = static_cast<std::uint32_t>(platform::process::current_id());
  const fs::path run_path = run_log_path(name, secs, pid);
  const std::string run_text = common::utf8::to_lossy(run_path.native());

  // This comes before any file is opened, so a repeated call leaves the existing log and writer
  // alone.
  const auto [recorded, first] = crash::record_log_path(run_path.native());
  if (!first) return common::utf8::to_lossy(recorded);

  // The crash descriptor and hooks come first, so that a crash in the later steps can be recorded.
  // Failing to open it does not stop the setup, unlike the writer's descriptor below.
  const int crash_fd = open_append(run_path);
  if (crash_fd >= 0) crash::replace_crash_fd(crash_fd);
  crash::install_crash_hooks(panic_event);

  const std::size_t retain = retain_runs.value_or(kDefaultRetainRuns);
  // The run's file normally exists by now and is the newest, so it takes up one of the retained
  // places.
  rotate_logs(name.directory, name.stem, name.extension, retain);

  const int writer_fd = open_append(run_path);
  if (writer_fd < 0) return std::unexpected(IoError::from_errno(-writer_fd));
  g_writer = NonBlockingWriter::start(writer_fd);

  // The environment variable goes before the level argument, which counts when the variable is
  // unset or holds no valid directive.
  std::optional<EnvFilter> filter;
  if (const char* directives = std::getenv(kDirectiveEnvVar)) filter = EnvFilter::from_directives(directives);
  if (!filter) filter = EnvFilter::from_level(parse_log_level(level));

  if (!install_subscriber(std::move(*filter), g_writer)) {
    const std::string msg = "Failed to set tracing subscriber: a global default trace dispatcher has already been set\n";
    // The logger belongs to another subscriber here, so the message goes straight to standard
    // error. The call still succeeds and returns the path.
    platform::io::write_all(2, msg);
  } else {
    QLOG_INFO(kTarget, fmt::format("QUARN tracing initialized: {} (pid={}, retain_runs={})", run_text, pid, retain));
  }
  return run_text;
}

bool flush_log(std::chrono::milliseconds timeout) {
  // Before init_tracing has started a writer there is nothing to flush, which counts as success.
  if (!g_writer) return true;
  return g_writer->flush_for(timeout);
}

}  // namespace quarn_search::log
