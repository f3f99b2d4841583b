#include "quarn/query-parser/location.h"

#include <cstdint>

namespace quarn_query_parser::location {
namespace {

bool contains(std::string_view text, char c) { return text.find(c) != std::string_view::npos; }

// The forms that may follow one ':' of the text: "line", "line:col", "line-line", "line:col-col" and
// "line:col-line:col". A reversed span is not a Range: it falls back to its start.
std::optional<Location> parse_after_colon(std::string_view rest) {
  if (contains(rest, '-')) {
    if (auto lines = parse_pair(rest, '-')) {
      const auto [a, b] = *lines;
      if (b >= a) {
        return Location{Location::Range{{a, 0}, {b, 0}}};
      }
      return Location{Location::Line{a}};
    }
    if (contains(rest, ':')) {
      const auto dash = rest.find('-');
      const auto start = rest.substr(0, dash);
      const auto end = rest.substr(dash + 1);
      if (auto from = parse_pair(start, ':')) {
        const LineCol a{from->first, from->second};
        if (contains(end, ':')) {
          if (auto to = parse_pair(end, ':')) {
            const LineCol b{to->first, to->second};
            const bool before = b.line < a.line || (b.line == a.line && b.col < a.col);
            if (!before) {
              return Location{Location::Range{a, b}};
            }
            return Location{Location::Position{a.line, a.col}};
          }
        } else if (auto end_col = parse_number(end)) {
          if (*end_col >= a.col) {
            return Location{Location::Range{a, {a.line, *end_col}}};
          }
          return Location{Location::Line{a.line}};
        }
      }
    }
  }
  if (contains(rest, ':')) {
    if (auto position = parse_pair(rest, ':')) {
      return Location{Location::Position{position->first, position->second}};
    }
  }
  if (auto line = parse_number(rest)) {
    return Location{Location::Line{*line}};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::int32_t> parse_number(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  // Accumulate the magnitude in 64 bits and stop growing it once it is out of range, so that any
  // number of leading zeros or digits is read without overflow.
  constexpr std::int64_t kLimit = std::int64_t{INT32_MAX} + 1;
  std::int64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    if (magnitude <= kLimit) {
      magnitude = magnitude * 10 + (c - '0');
    }
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value < INT32_MIN || value > INT32_MAX) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

std::optional<std::pair<std::int32_t, std::int32_t>> parse_pair(std::string_view text, char separator) {
  const auto at = text.find(separator);
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  const auto first = text.substr(0, at);
  const auto second = text.substr(at + 1);
  if (contains(second, separator)) {
    return std::nullopt;
  }
  auto a = parse_number(first);
  auto b = parse_number(second);
  if (!a || !b) {
    return std::nullopt;
  }
  return std::pair{*a, *b};
}

ParsedLocation parse_location(std::string_view text) {
  const auto kept = text.find_last_not_of(":-(");
  std::string_view t = kept == std::string_view::npos ? text.substr(0, 0) : text.substr(0, kept + 1);

  // Every form that can follow a ':' holds at most two more colons, so only the last three colons can
  // start a location. Starting there keeps a long run of colons linear instead of quadratic.
  auto colon = t.find(':');
  std::size_t seen = 0;
  for (std::size_t i = t.size(); i-- > 0;) {
    if (t[i] == ':' && ++seen == 3) {
      colon = i;
      break;
    }
  }
  for (; colon != std::string_view::npos; colon = t.find(':', colon + 1)) {
    if (auto found = parse_after_colon(t.substr(colon + 1))) {
      return {t.substr(0, colon), found};
    }
  }

  if (!t.empty() && t.back() == ')') {
    const auto open = t.rfind('(');
    if (open != std::string_view::npos) {
      std::string_view inner = t.substr(open + 1);
      const auto last = inner.find_last_not_of(')');
      inner = last == std::string_view::npos ? inner.substr(0, 0) : inner.substr(0, last + 1);
      std::optional<Location> found;
      if (contains(inner, ',')) {
        if (auto position = parse_pair(inner, ',')) {
          found = Location{Location::Position{position->first, position->second}};
        }
      } else if (auto line = parse_number(inner)) {
        found = Location{Location::Line{*line}};
      }
      if (found) {
        return {t.substr(0, open), found};
      }
    }
  }
  return {t, std::nullopt};
}

}  // namespace quarn_query_parser::location
