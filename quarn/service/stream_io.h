// Byte-stream plumbing of service connections: a buffered reader whose leftover bytes stay available to
// the next reader of the same connection (the hello line, then frames), and a whole-buffer writer.
//
// BufferedReader reads at most `capacity` bytes per system call and hands bytes out only as the caller
// consumes them, so a line reader that stops at a line feed leaves the frame bytes behind it buffered.
// Interrupted reads are retried; other read errors come back as IoError (errno text, "(os error N)").
// `send_all` writes every byte (MSG_NOSIGNAL on sockets, plain write otherwise), retrying interrupted and
// partial writes; a write that takes nothing fails with EIO.
// Thread-compatible: one reader per connection, used by one task at a time.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "quarn/core/error/error.h"

namespace quarn_service {

using quarn_search::IoError;

class BufferedReader {
 public:
  explicit BufferedReader(int fd, std::size_t capacity = 8192) : fd_(fd), capacity_(capacity) {}

  // Bytes read but not yet consumed. Empty only when a read is needed.
  std::string_view buffered() const { return std::string_view(buffer_).substr(start_); }
  void consume(std::size_t n);
  // Reads more bytes into the buffer; false at end of stream.
  std::expected<bool, IoError> fill();
  int fd() const { return fd_; }

 private:
  int fd_;
  std::size_t capacity_;
  std::string buffer_;
  std::size_t start_ = 0;
};

std::expected<void, IoError> send_all(int fd, std::string_view bytes);

}  // namespace quarn_service
