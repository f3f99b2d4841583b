// The per-user state directory of quarn-mcp (log files, service directory).
//
// Contract: `state_dir` is $XDG_STATE_HOME when that is absolute (used unchanged); otherwise the first
// absolute one of $HOME, $USERPROFILE, the temporary directory ($TMPDIR, else "/tmp"), or "/tmp", joined
// with ".local/state". A value counts as absolute when it is non-empty and starts with "/". Never fails.
// `default_log_file` is state_dir/quarn/quarn_mcp.log; `default_directory` (the service directory when
// none is given) is state_dir/quarn/service.
// Thread-safety: reads the environment; call before threads change it (they never do here).
#pragma once

#include <filesystem>

namespace quarn_service {

// `getenv_fn` is injectable for tests; null means the process environment.
std::filesystem::path state_dir(const char* (*getenv_fn)(const char*) = nullptr);
std::filesystem::path default_log_file(const char* (*getenv_fn)(const char*) = nullptr);
std::filesystem::path default_directory(const char* (*getenv_fn)(const char*) = nullptr);

}  // namespace quarn_service
