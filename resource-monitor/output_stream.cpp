#include "resource-monitor/output_stream.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tovanik::monitor {

void OutputStream::write_out(const char* data, std::size_t size) {
  while (size > 0 && !error_) {
    ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = std::error_code(errno, std::generic_category());
      return;
    }
    if (n == 0) {
      error_ = std::make_error_code(std::errc::io_error);
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void OutputStream::put(std::string_view bytes) {
  if (error_) return;
  if (bytes.size() > buffer_.size() - used_) {
    flush();
    if (error_) return;
    if (bytes.size() > buffer_.size()) {
      write_out(bytes.data(), bytes.size());
      return;
    }
  }
  std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
}

void OutputStream::put(char c) {
  if (error_) return;
  if (used_ == buffer_.size()) {
    flush();
    if (error_) return;
  }
  buffer_[used_++] = c;
}

void OutputStream::flush() {
  if (error_ || used_ == 0) return;
  write_out(buffer_.data(), used_);
  used_ = 0;
}

void OutputStream::end_line() {
  put('\n');
  flush();
}

WriteResult OutputStream::status() const {
  if (error_) return std::unexpected(error_);
  return {};
}

}  // namespace tovanik::monitor
