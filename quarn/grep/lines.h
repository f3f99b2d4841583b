// Lines of an in-memory buffer: the terminator byte, exact counting, bounding a byte range to whole lines,
// and a cursor that yields one line at a time.
//
// A line is the bytes up to and including its terminator; the last line of a buffer may lack one. Offsets
// are byte indexes into the buffer. Pure functions over the bytes they are given; no allocation; safe from
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_grep {

// The byte that ends a line. Content grep always uses the newline (10).
struct LineTerminator {
  std::uint8_t byte = '\n';
  friend bool operator==(const LineTerminator&, const LineTerminator&) = default;
};

// "LineTerminator(10)"; with `hex`, "LineTerminator(0xa)".
std::string debug_text(LineTerminator t, bool hex = false);

// Start and end (exclusive) of a run of bytes in a buffer.
struct ByteSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const ByteSpan&, const ByteSpan&) = default;
};

namespace lines {

// Number of bytes in `bytes` equal to `terminator`. Vectorised: this runs over every gap between two
// reported lines.
std::size_t count(std::string_view bytes, std::uint8_t terminator) noexcept;

}  // namespace lines

// The whole lines that hold the byte range [start, end) of `buffer`:
// - start: one past the last terminator strictly before `start`, or 0;
// - end: `end` itself when it is past that line start and the byte before it is the terminator (the range
//   already ends a line); otherwise one past the first terminator at or after `end`, or the buffer length.
// Requires start <= end <= buffer.size().
ByteSpan line_bounds(std::string_view buffer, LineTerminator terminator, std::size_t start,
                     std::size_t end) noexcept;

// A cursor over one buffer that yields its lines in order, each with its terminator. A final line without
// terminator is yielded; an empty buffer yields nothing.
class LineWalker {
 public:
  explicit LineWalker(LineTerminator terminator = {}, std::size_t position = 0) noexcept
      : terminator_(terminator), position_(position) {}

  // The next line of `buffer` (the same buffer on every call), or nothing at the end.
  std::optional<ByteSpan> next(std::string_view buffer) noexcept;

  std::size_t position() const noexcept { return position_; }

 private:
  LineTerminator terminator_;
  std::size_t position_;
};

}  // namespace quarn_grep
