// Opening an indexed file for reading: relative to the index's base directory, never through a symbolic
// link that leads outside it, never anything but a regular file.
//
// The same guarantees as `fs_util::open_file` (read-only, non-blocking so a named pipe or device swapped in
// after the scan never blocks a worker, close-on-exec, regular files only), plus containment: the path is
// resolved beneath `base_dir_fd` (`platform::fs::FileSystem::open_beneath`: no absolute symbolic links, no
// ".." above the base). Calls go through `fs` (null: the real file system).
#pragma once

#include <string_view>

namespace platform::fs {
class FileSystem;
}

namespace quarn_search {

// Descriptor of the base directory for `open_beneath`, or -1.
int open_base_dir(std::string_view base_path, platform::fs::FileSystem* fs = nullptr);

// A read-only descriptor of `relative` under `base_dir_fd` when it is a regular file inside the base,
// else -1. `relative` must not hold a NUL byte; at most 4096 bytes.
int open_beneath(int base_dir_fd, std::string_view relative, platform::fs::FileSystem* fs = nullptr);

}  // namespace quarn_search
