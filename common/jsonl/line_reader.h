// Reads newline-terminated lines from a file descriptor with a bound on the line length.
//
// A line longer than the bound is not kept: the reader skips to the next line feed and reports the line as
// too long once, so a peer cannot make the process hold an unbounded buffer. A read interrupted by a signal
// is retried; a closed descriptor (EBADF) and any other read error count as the end of input. A last line
// without a line feed is returned like any other.
// Thread-compatible: one reader per descriptor, used from one thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common::jsonl {

class LineReader {
 public:
  enum class Status { line, too_long, end };

  LineReader(int fd, size_t max_line_bytes);

  // On Status::line, line() holds the bytes of the line without its line feed until the next call.
  Status next();
  std::string_view line() const { return line_; }

 private:
  bool fill();  // false on end of input or error

  int fd_;
  size_t max_;
  std::string buffer_;  // bytes read but not yet handed out
  size_t start_ = 0;    // first unconsumed byte of buffer_
  std::string line_;
  bool eof_ = false;
};

// Trims the ASCII whitespace of line protocols: space, tab, line feed, form feed and carriage return.
// Vertical tab is deliberately not whitespace here.
std::string_view trim_ascii_whitespace(std::string_view text);

}  // namespace common::jsonl
