/*
 * Wraps open, fallocate and fcntl so that a failure comes back as a negative errno. Both opens go
 * through one retry loop that also adds O_CLOEXEC; the two calls on an open descriptor loop on
 * EINTR themselves.
 */
#include "platform/fs/open_file.h"

#include <errno.h>
#include <fcntl.h>

namespace platform::fs {
namespace {

int open_retried(const char* path, int flags, unsigned mode) noexcept {
  for (;;) {
    const int fd = ::open(path, flags | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) return fd;
    if (errno != EINTR) return -errno;
  }
}

}  // namespace

int open_append(const char* path, unsigned mode) noexcept {
  return open_retried(path, O_WRONLY | O_APPEND | O_CREAT, mode);
}

int open_read_write(const char* path, bool create, unsigned mode) noexcept {
  return open_retried(path, O_RDWR | (create ? O_CREAT : 0), mode);
}

int reserve_blocks(int fd, std::uint64_t bytes) noexcept {
  while (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes)) != 0) {
    if (errno != EINTR) return -errno;
  }
  return 0;
}

int try_write_lock_range(int fd, std::uint64_t start, std::uint64_t length) noexcept {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(start);
  // A length of 0 has a special meaning to fcntl: the lock then runs from `start` to the end of
  // the file, however far it grows.
  fl.l_len = static_cast<off_t>(length);
  while (::fcntl(fd, F_SETLK, &fl) != 0) {
    if (errno != EINTR) return -errno;
  }
  return 0;
}

}  // namespace platform::fs
