// The consumer side of the line searcher: what a sink receives for each reported line, and the error
// type of a search.
//
// A sink is any type with
//
//   std::expected<bool, SearchError> matched(const LineSearcher& searcher, const MatchedLines& lines);
//
// called once per reported line (or run of lines in multi-line mode), in increasing buffer order. It
// returns true to keep searching, false to stop this buffer with success, or an error that ends the search
// and is returned unchanged by `search_bytes`. The view is valid only during the call: a sink copies what
// it keeps.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quarn/grep/lines.h"

namespace quarn_grep {

class LineSearcher;

// The error of a search or a sink: a generic I/O-style error carrying a message text.
struct SearchError {
  std::string message;
  friend bool operator==(const SearchError&, const SearchError&) = default;
};

// One reported line or run of lines.
struct MatchedLines {
  std::optional<std::uint64_t> line_number;  // 1-based number of the first line; absent when not counted
  std::string_view lines;                    // the lines with their terminators (the last may lack one)
  std::string_view buffer;                   // the whole buffer searched (for context lines)
  std::uint64_t line_offset = 0;             // offset of lines' first byte from the buffer start
  ByteSpan range_in_buffer;                  // where `lines` lies in `buffer`
};

template <typename S>
concept Sink = requires(S& s, const LineSearcher& searcher, const MatchedLines& m) {
  { s.matched(searcher, m) } -> std::same_as<std::expected<bool, SearchError>>;
};

}  // namespace quarn_grep
