// Opening a program's own small files by path (its log, a store's lock file), and the controls of an open
// file that fs.h's walk-and-load seam does not need: reserving blocks, and the POSIX record locks some
// libraries hold (LMDB), which do not conflict with the flock locks of `FileSystem::try_lock`.
//
// Paths are followed as given (symbolic links too). Results: a descriptor or 0 on success, a negative
// errno on failure; EINTR is retried inside. Descriptors are close-on-exec; close them with
// `system().close` (fs.h). `open_append` and `close` are async-signal-safe.
// Thread safety: stateless; any thread.
#pragma once

#include <cstdint>

namespace platform::fs {

// Opens `path` for appending, made with `mode` (less the umask) when it is missing.
int open_append(const char* path, unsigned mode = 0600) noexcept;
// Opens `path` for reading and writing; with `create`, made with `mode` (less the umask) when missing.
int open_read_write(const char* path, bool create, unsigned mode = 0600) noexcept;
// Allocates the blocks of the first `bytes` of an open file without changing its size: writes there
// through a mapping then cannot fail for want of room (-ENOSPC or -EDQUOT here instead).
int reserve_blocks(int fd, std::uint64_t bytes) noexcept;
// Takes a POSIX write lock (fcntl F_SETLK) on `length` bytes from `start` without waiting: 0, or -EAGAIN
// or -EACCES when another process holds a lock there. The lock goes with the process's first close of
// any descriptor of the file.
int try_write_lock_range(int fd, std::uint64_t start, std::uint64_t length) noexcept;

}  // namespace platform::fs
