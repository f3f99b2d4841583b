// Writing a whole byte string to a file descriptor.
//
// Async-signal-safe: it calls only write(2) and reads errno, allocates nothing and takes no lock, so the
// crash paths may use it from a signal handler.
#pragma once

#include <errno.h>
#include <unistd.h>

#include <cstddef>
#include <string_view>

namespace platform::io {

// Writes all of `bytes` to `fd`, retrying interrupted and partial writes. False when a write fails
// (errno tells why) or writes nothing; how much went out before that is unknown to the caller.
inline bool write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace platform::io
