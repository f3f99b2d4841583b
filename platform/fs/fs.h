// The file-system calls of a directory walk and of content loading, behind one seam: listing a directory,
// stat, the open of a regular file (optionally refusing a final symbolic link, or contained beneath a
// directory), whole-file and positioned reads, truncation, advisory locks and the canonical form of a
// path. Mapping a file stays on the descriptor these calls return.
//
// `FileSystem` is the real thing: every member makes the system call. A test derives from it and overrides
// the calls it wants to fail (EACCES, ENOSPC, a directory that vanished), passing the rest on. Code that
// takes a `FileSystem*` treats null as `system()`.
//
// Errors are returned as negative errno values; EINTR is retried inside. Descriptors are close-on-exec.
//
// Thread safety: `system()` is stateless and may be used from any thread; a test's subclass must be as
// thread-safe as the code it is handed to (the walker calls from several workers).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace platform::fs {

// One record of `FileSystem::list`'s output, the kernel's getdents64 layout; the next record starts
// `d_reclen` bytes further on.
struct linux_dirent64 {
  std::uint64_t d_ino;
  std::int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // A descriptor of directory `name` (relative to `dir_fd`, or a path with AT_FDCWD) for listing.
  virtual int open_directory(int dir_fd, const char* name) noexcept;
  // The next raw entries of an open directory as `struct linux_dirent64` records: bytes placed, 0 at the
  // end of the listing.
  virtual long list(int dir_fd, char* buf, std::size_t size) noexcept;
  // statx of `name` relative to `dir_fd` with the fields in `mask`; a final symbolic link is not followed
  // unless `follow`. An empty `name` describes `dir_fd` itself (any open descriptor). 0 on success.
  virtual int stat(int dir_fd, const char* name, bool follow, unsigned mask, struct statx& out) noexcept;
  // A read-only, non-blocking descriptor of `name` when it is a regular file (-EINVAL when it is anything
  // else); with `no_follow` a final symbolic link is refused (-ELOOP).
  virtual int open_regular(int dir_fd, const char* name, bool no_follow) noexcept;
  // Like `open_regular`, with `name` resolved beneath `dir_fd`: no absolute symbolic link, no ".." above
  // it, no /proc magic link (openat2 RESOLVE_BENEATH; -EXDEV or -ELOOP when the path would leave it). On
  // kernels without openat2 the opened file is kept only when its resolved path (from /proc) lies under
  // the directory's (-EXDEV otherwise). A rename racing the lookup (EAGAIN) is retried a few times.
  virtual int open_beneath(int dir_fd, const char* name) noexcept;
  // Up to `size` bytes: the count, 0 at the end.
  virtual long read(int fd, void* buf, std::size_t size) noexcept;
  virtual void close(int fd) noexcept;
  // Up to `size` bytes from `offset` on, leaving the descriptor's position alone: the count, 0 at the end.
  virtual long read_at(int fd, void* buf, std::size_t size, std::uint64_t offset) noexcept;
  // Cuts (or extends with zeros) an open file to `size` bytes; 0 on success.
  virtual int truncate(int fd, std::uint64_t size) noexcept;
  // Takes the exclusive advisory lock (flock) of an open file without waiting: 0, or -EWOULDBLOCK when
  // another open file description holds it. The lock goes with the last descriptor of this description.
  virtual int try_lock(int fd) noexcept;

  // The absolute form of `path` with every symbolic link, "." and ".." resolved (a relative path starts at
  // the working directory); the errno (positive) of the first step that fails: ENOENT when a component is
  // missing, ENOTDIR, EACCES, ELOOP; EINVAL for an empty path. Every component must exist.
  virtual std::expected<std::string, int> canonical(const char* path);

  // The whole content of regular file `name`, through open_regular and read; a failure's errno (positive).
  std::expected<std::string, int> read_whole(int dir_fd, const char* name, bool no_follow = false);
};

// The process's real file system.
FileSystem& system() noexcept;

inline FileSystem& or_system(FileSystem* fs) noexcept { return fs ? *fs : system(); }

namespace detail {
// Tests only: `open_beneath` takes the path for kernels without openat2 (true) or probes again (false).
void force_openat2_fallback(bool on) noexcept;
}  // namespace detail

}  // namespace platform::fs
