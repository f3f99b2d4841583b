/*
 * Collects small puts in the buffer and passes them on when it fills or a line ends; the first
 * error is stored and turns later calls into no-ops.
 */
#include "resource-monitor/output_stream.h"

#include <cstring>

#include "platform/io/io.h"

namespace tovanik::monitor {

void OutputStream::write_out(const char* data, std::size_t size) {
  if (error_) return;
  const auto written = platform::io::write_all(fd_, std::string_view(data, size));
  if (!written.ok()) error_ = std::error_code(written.error, std::generic_category());
}

void OutputStream::put(std::string_view bytes) {
  if (error_) return;
  if (bytes.size() > buffer_.size() - used_) {
    flush();
    if (error_) return;
    // The flush above has already sent the earlier bytes, so writing an oversized piece directly
    // keeps the order. A piece of exactly 8192 bytes still fits the emptied buffer.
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
