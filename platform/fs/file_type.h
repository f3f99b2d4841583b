// What kind of file a path names, through a `FileSystem`: the questions callers ask of a single stat.
// Any failure of the stat (missing, no access, injected fault) answers "nothing" / false.
#pragma once

#include <sys/stat.h>

#include <optional>

#include "platform/fs/fs.h"

namespace platform::fs {

// The type bits (S_IFMT) of `path`'s mode; a final symbolic link is followed when `follow`.
inline std::optional<mode_t> file_type(FileSystem& files, const char* path, bool follow = true) noexcept {
  FileStat st;
  if (files.stat(AT_FDCWD, path, follow, stat_field::kType, st) != 0) return std::nullopt;
  return static_cast<mode_t>(st.mode & S_IFMT);
}

// Questions of type bits that `file_type` gave.
inline bool is_directory_type(mode_t type) noexcept { return S_ISDIR(type); }
inline bool is_regular_type(mode_t type) noexcept { return S_ISREG(type); }
inline bool is_symlink_type(mode_t type) noexcept { return S_ISLNK(type); }

inline bool is_directory(FileSystem& files, const char* path) noexcept {
  const auto type = file_type(files, path);
  return type && S_ISDIR(*type);
}

inline bool is_regular_file(FileSystem& files, const char* path) noexcept {
  const auto type = file_type(files, path);
  return type && S_ISREG(*type);
}

}  // namespace platform::fs
