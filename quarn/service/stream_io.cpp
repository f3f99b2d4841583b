/*
 * Keeps unread bytes as the tail of one string behind an offset: consuming moves the offset, and
 * the next fill drops the used front before reading.
 */
#include "quarn/service/stream_io.h"

#include "platform/io/io.h"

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
  const auto n = platform::io::read_some(fd_, buffer_.data() + old, capacity_);
  if (!n) {
    // Undoes the growth, so a failed read leaves the earlier bytes intact and exposes no zero
    // filler.
    buffer_.resize(old);
    return std::unexpected(IoError::from_errno(n.error()));
  }
  buffer_.resize(old + *n);
  return *n > 0;
}

std::expected<void, IoError> send_all(int fd, std::string_view bytes) {
  const auto sent = platform::io::write_all(fd, bytes);
  if (!sent.ok()) return std::unexpected(IoError::from_errno(sent.error));
  return {};
}

}  // namespace quarn_service
