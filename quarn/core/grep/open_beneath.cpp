/*
 * Turns string views into NUL-terminated paths for the file system layer and folds each negative
 * result into -1, so callers test one failure value.
 */
#include "quarn/core/grep/open_beneath.h"

#include <cstring>
#include <string>

#include "platform/fs/fs.h"

namespace quarn_search {

int open_base_dir(std::string_view base_path, platform::fs::FileSystem* fs) {
  const std::string path(base_path.empty() ? std::string_view(".") : base_path);
  const int fd = platform::fs::or_system(fs).open_directory(platform::fs::kWorkingDirectory, path.c_str());
  return fd < 0 ? -1 : fd;
}

int open_beneath(int base_dir_fd, std::string_view relative, platform::fs::FileSystem* fs) {
  if (base_dir_fd < 0 || relative.empty() || relative.size() > 4096 || relative.find('\0') != std::string_view::npos) {
    return -1;
  }
  // The view need not end in a NUL, so the path is copied; the extra byte holds the terminator of
  // a 4096-byte path.
  char path[4097];
  std::memcpy(path, relative.data(), relative.size());
  path[relative.size()] = '\0';
  const int fd = platform::fs::or_system(fs).open_beneath(base_dir_fd, path);
  return fd < 0 ? -1 : fd;
}

}  // namespace quarn_search
