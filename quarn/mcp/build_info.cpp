/*
 * Joins the release version and the source revision, the latter in parentheses.
 */
#include "quarn/mcp/build_info.h"

#include <fmt/format.h>

namespace quarn_mcp {

std::string version_text() { return fmt::format("{} ({})", kReleaseVersion, kSourceRevision); }

}  // namespace quarn_mcp
