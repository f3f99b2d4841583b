// Which directory may become an index base, and how a finished walk's directories enter the index.
// Pure except for the file-system and home-directory look-ups noted per function; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/core/error/error.h"
#include "quarn/core/index/chunked_path_store.h"
#include "quarn/core/index/items.h"

namespace platform::fs {
class FileSystem;
}

namespace quarn_search::path_utils {

// Refuses the file-system root unless `enable_root_scan`, and the home directory or any directory that
// contains it unless `enable_home_scan`, with `Error::FilesystemRoot` holding the path as passed in.
// Paths are compared raw and canonicalised (symbolic links resolved); a path that cannot be canonicalised
// is judged by its raw form.
std::expected<void, Error> validate_base_path(std::string_view path, bool enable_root_scan, bool enable_home_scan);
// Same, with the home directory given (none = unknown), for tests and callers that resolved it already;
// the canonical forms through `files` (null: the real file system).
std::expected<void, Error> validate_base_path(std::string_view path, bool enable_root_scan, bool enable_home_scan,
                                              const std::optional<std::string>& home,
                                              platform::fs::FileSystem* files = nullptr);

// The offset of the last component of a directory path: trailing "/" ignored, then just after the
// previous "/" (0 when there is none): 4 for "src/lib/".
std::uint16_t last_component_start(std::string_view dir);

// Interns `path` (a relative directory path with its trailing "/") and appends its `DirItem`.
void push_dir_path(std::vector<DirItem>& dirs, ChunkedPathStore& store, std::string_view path);

}  // namespace quarn_search::path_utils
