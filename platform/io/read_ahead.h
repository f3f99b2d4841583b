// Asking the system to start reading a file's bytes into the page cache before they are read, so that the
// reads of many files from a cold disk overlap instead of waiting for the disk one by one.
//
// Thread safety: stateless; any thread.
#pragma once

#include <fcntl.h>

#include <cstdint>

namespace platform::io {

// Starts reading [offset, offset + length) of `fd` in the background. Advice only: a file system that does
// not take it, or a descriptor it does not apply to, changes nothing.
inline void read_ahead(int fd, std::uint64_t offset, std::uint64_t length) noexcept {
#if defined(POSIX_FADV_WILLNEED)
  (void)::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_WILLNEED);
#else
  (void)fd;
  (void)offset;
  (void)length;
#endif
}

}  // namespace platform::io
