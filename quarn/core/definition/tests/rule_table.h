// Table-driven checks of one language's definition rules.
//
// A row is the line as written in source, with the expected name span marked by « and »
// ("fn «foo»() {}"); a row without marks expects no name. Each row checks the exact span and then
// the range comparison built on it: a range on the name (both modes) answers true, ranges that
// only touch the name answer false, and for a line without a name a range over the whole line
// answers false.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/core/definition/definition.h"

namespace quarn_search::testing {

struct MarkedLine {
  std::string line;
  std::optional<NameSpan> span;
};

inline MarkedLine parse_marked(std::string_view marked) {
  constexpr std::string_view kOpen = "\xC2\xAB";   // «
  constexpr std::string_view kClose = "\xC2\xBB";  // »
  MarkedLine out;
  const auto open = marked.find(kOpen);
  if (open == std::string_view::npos) {
    out.line = std::string(marked);
    return out;
  }
  const auto close = marked.find(kClose, open);
  out.line = std::string(marked.substr(0, open));
  out.line += marked.substr(open + kOpen.size(), close - open - kOpen.size());
  out.line += marked.substr(close + kClose.size());
  out.span = NameSpan{open, close - kOpen.size()};
  return out;
}

// A row with explicit ranges, for cases that speak of where a match lies.
struct RangeRow {
  std::string_view line;
  std::vector<MatchRange> ranges;
  bool fuzzy;
  bool expected;
};

inline void check_marked_rows(LanguageId lang, const std::vector<std::string_view>& rows) {
  for (std::string_view row : rows) {
    const MarkedLine m = parse_marked(row);
    SCOPED_TRACE(::testing::Message() << "line: [" << m.line << "]");
    const std::optional<NameSpan> got = find_definition_name(lang, m.line);
    if (m.span) {
      ASSERT_TRUE(got.has_value()) << "expected a name";
      EXPECT_EQ(m.line.substr(got->start, got->end - got->start),
                m.line.substr(m.span->start, m.span->end - m.span->start));
      EXPECT_EQ(got->start, m.span->start);
      EXPECT_EQ(got->end, m.span->end);
      const auto s = static_cast<std::uint32_t>(m.span->start);
      const auto e = static_cast<std::uint32_t>(m.span->end);
      const MatchRange exact{s, e};
      EXPECT_TRUE(is_definition(lang, m.line, {&exact, 1}, false));
      EXPECT_TRUE(is_definition(lang, m.line, {&exact, 1}, true));
      const std::vector<MatchRange> touching{{0, s}, {e, static_cast<std::uint32_t>(m.line.size())}};
      EXPECT_FALSE(is_definition(lang, m.line, touching, false));
    } else {
      EXPECT_FALSE(got.has_value()) << "unexpected name ["
                                    << m.line.substr(got->start, got->end - got->start) << "] at "
                                    << got->start;
      const MatchRange whole{0, static_cast<std::uint32_t>(m.line.size())};
      EXPECT_FALSE(is_definition(lang, m.line, {&whole, 1}, false));
    }
  }
}

inline void check_range_rows(LanguageId lang, const std::vector<RangeRow>& rows) {
  for (const RangeRow& r : rows) {
    SCOPED_TRACE(::testing::Message() << "line: [" << r.line << "] fuzzy " << r.fuzzy);
    EXPECT_EQ(is_definition(lang, r.line, r.ranges, r.fuzzy), r.expected);
  }
}

// Range of the n-th (0-based) occurrence of `word` in `line`.
inline MatchRange occurrence(std::string_view line, std::string_view word, int n = 0) {
  std::size_t at = line.find(word);
  while (n-- > 0 && at != std::string_view::npos) at = line.find(word, at + 1);
  if (at == std::string_view::npos) return {0, 0};
  return {static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(at + word.size())};
}

}  // namespace quarn_search::testing
