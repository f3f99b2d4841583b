#include "quarn/service/stream_io.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quarn_service {

void BufferedReader::consume(std::size_t n) {
  start_ += n;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
}

std::expected<bool, IoError> BufferedReader::fill() {
  if (start_ != 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  const std::size_t old = buffer_.size();
  buffer_.resize(old + capacity_);
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_.data() + old, capacity_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      buffer_.resize(old);
      return std::unexpected(IoError::from_errno(err));
    }
    buffer_.resize(old + static_cast<std::size_t>(n));
    return n > 0;
  }
}

std::expected<void, IoError> send_all(int fd, std::string_view bytes) {
  bool socket = true;
  while (!bytes.empty()) {
    ssize_t n = socket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) : ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == ENOTSOCK && socket) {
      socket = false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    if (n == 0) return std::unexpected(IoError::custom("write zero", EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace quarn_service
