// The command line of quarn-mcp: one positional base path and 21 long options, shared by every mode.
//
// Contract
// - `parse_args` is pure: it takes the arguments (argv[0] included) and an environment lookup and returns
//   either the parsed `Args` or an `ArgsExit` (help or version: status 0 with text for standard output; a
//   usage error: status 2 with the message and usage line for standard error).
// - Values: flags take no value; the optional booleans (--full-parallel-indexing, --enable-home-scan,
//   --enable-root-scan) take none (true) or one attached with "=" that must be a boolean word (y, yes, t,
//   true, on, 1 / n, no, f, false, off, 0; any letter case); texts must be UTF-8; paths must be non-empty;
//   unsigned integers are decimal digits with an optional leading "+", at most 2^64-1.
// - An option absent from the command line takes its environment variable when that is set (parsed
//   exactly like a command-line value), else its default. Each option may be given once.
// - Relations: --service-build requires --service; --service-stop conflicts with --service-status.
// - `parse_args_or_exit` prints and exits for an `ArgsExit`, before anything else of the process exists.
// Thread-safety: `parse_args` is pure; `parse_args_or_exit` reads the process environment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quarn_mcp {

struct Args {
  std::optional<std::string> base_path;
  bool service = false;
  std::optional<std::string> service_build;
  bool service_status = false;
  bool service_stop = false;
  std::optional<std::filesystem::path> service_dir;
  std::optional<std::string> frecency_db_path;
  std::optional<std::string> history_db_path;
  std::optional<std::filesystem::path> log_file;
  std::optional<std::string> log_level;
  bool no_update_check = false;
  bool no_warmup = false;
  bool no_content_indexing = false;
  bool content_indexing = false;
  bool no_watch = false;
  bool full_parallel_indexing = false;
  std::optional<std::uint64_t> max_cached_files;
  bool follow_symlinks = false;
  bool enable_home_scan = false;
  bool enable_root_scan = false;
  bool healthcheck = false;
  std::uint64_t idle_timeout_secs = 3600;

  bool operator==(const Args&) const = default;
};

struct ArgsExit {
  int status = 0;       // 0 for help and version, 2 for usage errors
  std::string stdout_text;
  std::string stderr_text;
};

using EnvLookup = const char* (*)(const char*);

std::variant<Args, ArgsExit> parse_args(const std::vector<std::string>& argv, EnvLookup env);
Args parse_args_or_exit(int argc, char** argv);

// The words of an optional boolean; nullopt for anything else.
std::optional<bool> parse_bool_word(std::string_view word);
// [+]digits up to 2^64-1; nullopt for anything else.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

}  // namespace quarn_mcp
