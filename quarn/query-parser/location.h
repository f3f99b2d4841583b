#pragma once
// Location: a line, line and column, or span that a user pasted after a file name ("main.rs:120",
// "main.rs:120:7", "main.rs:10-20", "main.rs(120,7)"), and the parser that splits it off a token.
//
// Numbers are stored exactly as typed: no shift between counting from 0 and from 1, no check against
// 0 or against the file, and negative values are possible ("a:-1"). Whoever uses a Location as an
// index must check it. Pure functions, no allocation; returned paths are views into the argument.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

namespace quarn_query_parser {

struct LineCol {
  std::int32_t line = 0;
  std::int32_t col = 0;
  bool operator==(const LineCol&) const = default;
};

struct Location {
  struct Line {
    std::int32_t line = 0;
    bool operator==(const Line&) const = default;
  };
  // A span; a lines-only range has 0 in both columns.
  struct Range {
    LineCol start;
    LineCol end;
    bool operator==(const Range&) const = default;
  };
  struct Position {
    std::int32_t line = 0;
    std::int32_t col = 0;
    bool operator==(const Position&) const = default;
  };

  std::variant<Line, Range, Position> value;

  bool operator==(const Location&) const = default;
};

namespace location {

struct ParsedLocation {
  // The text before the location suffix (possibly empty). Without a location: the argument with its
  // trailing ':', '-' and '(' characters removed; callers then keep their own text.
  std::string_view path;
  std::optional<Location> location;

  bool operator==(const ParsedLocation&) const = default;
};

// Splits a trailing location off `text`. Colon forms are tried first, at each ':' from the left (so a
// path may itself contain ':'), then the parenthesis form. Text that fits no form has no location.
ParsedLocation parse_location(std::string_view text);

// A signed 32-bit decimal: an optional single '+' or '-', then one or more ASCII digits (leading zeros
// allowed), in range; nothing else, no white space.
std::optional<std::int32_t> parse_number(std::string_view text);

// `text` must split at `separator` into exactly two pieces, each a number.
std::optional<std::pair<std::int32_t, std::int32_t>> parse_pair(std::string_view text, char separator);

}  // namespace location
}  // namespace quarn_query_parser
