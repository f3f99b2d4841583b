// The directory part of a path, as the health check and the database-directory step judge it.
//
// Contract: `parent_part` drops trailing separators (not a lone root) and returns the part before the last
// component, or nullopt when there is none: for the root, for an empty path, and for a bare name whose
// parent is empty ("db" has no directory part; "/db" has "/"; "a/b/" has "a").
// Pure; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace quarn_mcp {

std::optional<std::filesystem::path> parent_part(const std::filesystem::path& path);

}  // namespace quarn_mcp
