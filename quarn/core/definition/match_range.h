// Byte ranges of a match within one line, and the span of a defined name.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarn_search {

// One match within a line: byte offsets, end exclusive. Content grep records carry the same pairs.
struct MatchRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const MatchRange&, const MatchRange&) = default;
};

// The byte span of the name a line defines, end exclusive, offsets into the line as passed
// (leading blanks counted).
struct NameSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const NameSpan&, const NameSpan&) = default;
};

}  // namespace quarn_search
