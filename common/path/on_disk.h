// Path look-ups that consult the file system: the canonical form with a lexical fallback, and the
// subdirectories of a directory. Failures never raise: they become the fallback or an empty result.
// Safe from any thread.
#pragma once

#include <filesystem>
#include <vector>

namespace common::path {

// The canonical form of `path` (symbolic links resolved), or its cleaned form (path.h) when
// canonicalisation fails.
std::filesystem::path canonical_or_clean(const std::filesystem::path& path);

// Entries of `dir` that are directories themselves (symbolic links not followed), in listing order;
// empty when `dir` cannot be listed.
std::vector<std::filesystem::path> subdirectories(const std::filesystem::path& dir);

}  // namespace common::path
