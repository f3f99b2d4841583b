/*
 * Splits a descriptor's byte stream into lines while keeping memory bounded. next() searches the
 * unconsumed part of buffer_ for a line feed and calls fill() for another chunk when it finds
 * none. Consumed bytes are only skipped through start_; fill() removes them before it reads, so
 * pointers into buffer_ do not survive that call.
 */
#include "common/jsonl/line_reader.h"

#include <cstring>

#include "platform/io/io.h"

namespace common::jsonl {

namespace {
constexpr size_t kReadChunk = 64 * 1024;
}

LineReader::LineReader(int fd, size_t max_line_bytes) : fd_(fd), max_(max_line_bytes) {}

bool LineReader::fill() {
  if (eof_) return false;
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  const size_t old = buffer_.size();
  buffer_.resize(old + kReadChunk);
  const auto n = platform::io::read_some(fd_, buffer_.data() + old, kReadChunk);
  // An error and a zero-byte read both set eof_, after which the descriptor is not read again.
  if (!n || *n == 0) {
    buffer_.resize(old);
    eof_ = true;
    return false;
  }
  buffer_.resize(old + *n);
  return true;
}

LineReader::Status LineReader::next() {
  bool discarding = false;  // inside a line that already exceeded the bound
  size_t from = 0;          // bytes after start_ already known to hold no line feed
  for (;;) {
    const char* base = buffer_.data() + start_;
    const size_t avail = buffer_.size() - start_;
    // The offset is relative to start_, so it stays right when fill() moves the data.
    const void* nl = from < avail ? std::memchr(base + from, '\n', avail - from) : nullptr;
    if (nl != nullptr) {
      const size_t len = static_cast<size_t>(static_cast<const char*>(nl) - base);
      const bool too_long = discarding || len > max_;
      if (!too_long) line_.assign(base, len);
      start_ += len + 1;
      return too_long ? Status::too_long : Status::line;
    }
    // With max_ 10, an 11th byte without a line feed already settles that the line is too long.
    if (avail > max_) {
      // Drop what is buffered of the oversized line; only its end (the next line feed) matters now.
      discarding = true;
      buffer_.clear();
      start_ = 0;
      from = 0;
    } else {
      from = avail;
    }
    if (!fill()) {
      const bool rest = start_ < buffer_.size();
      if (rest && !discarding) line_.assign(buffer_.data() + start_, buffer_.size() - start_);
      // Emptying the buffer makes the call after a final unterminated line return end.
      buffer_.clear();
      start_ = 0;
      if (discarding) return Status::too_long;
      return rest ? Status::line : Status::end;
    }
  }
}

std::string_view trim_ascii_whitespace(std::string_view text) {
  const auto space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\f' || ch == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace common::jsonl
