// The --healthcheck report: version line, five items (base path, git repository, the two databases, log
// path) and a verdict.
//
// Contract: writes the report to `out`; returns success when no item failed ("All checks passed."),
// otherwise the error text "Some checks failed — review the items marked [x] above.". A git repository
// that cannot be found is a warning ("!") and never fails the check; an absent database option shows
// "path not resolved" as a warning ("!"): an unset store is not a failure. `log_file` is the log path after
// its default applied.
// Thread-safety: call from one thread (libgit2 is initialised and shut down around the check).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "quarn/mcp/args.h"

namespace quarn_mcp {

inline constexpr std::string_view kHealthCheckFailed = "Some checks failed \xE2\x80\x94 review the items marked [x] above.";

std::expected<void, std::string> run_health_check(const Args& args, const std::filesystem::path& log_file,
                                                  std::string& out);

}  // namespace quarn_mcp
