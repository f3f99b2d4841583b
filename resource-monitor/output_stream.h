// The buffered standard output of the monitor: one 8192-byte buffer in front of a file descriptor.
//
// The first failed write is kept: every later write is skipped, so an object whose line could not be
// written stops at that point and the caller reports the kept error once.
//
// Thread safety: none; only the main thread writes.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <string_view>
#include <system_error>

namespace tovanik::monitor {

using WriteResult = std::expected<void, std::error_code>;

class OutputStream {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  explicit OutputStream(int fd) : fd_(fd) {}
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;

  void put(std::string_view bytes);
  void put(char c);
  // Writes out the buffer in full.
  void flush();
  // Line feed, then flush: every line reaches the host once it is complete.
  void end_line();

  WriteResult status() const;
  bool failed() const { return static_cast<bool>(error_); }

 private:
  void write_out(const char* data, std::size_t size);

  int fd_;
  std::array<char, kBufferSize> buffer_;
  std::size_t used_ = 0;
  std::error_code error_;
};

}  // namespace tovanik::monitor
