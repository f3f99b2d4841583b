/*
 * Removes indentation from a finished match record. White space is recognised as Unicode
 * characters but counted in bytes, the unit of the column and ranges.
 */
#include "quarn/core/grep/types.h"

#include <string_view>

#include "common/utf8/utf8.h"

namespace quarn_search {

namespace {

std::size_t leading_white_space(std::string_view text) {
  std::size_t k = 0;
  while (const std::size_t n = common::utf8::white_space_length_at(text, k)) k += n;
  return k;
}

}  // namespace

void GrepMatch::trim_leading_whitespace() {
  const std::size_t k = leading_white_space(line_content);
  if (k > 0) {
    line_content.erase(0, k);
    col = col > k ? col - k : 0;
    const auto k32 = static_cast<std::uint32_t>(k);
    // With k = 4, {4, 7} becomes {0, 3}, while {1, 2}, inside the removed part, collapses to {0,
    // 0}.
    for (MatchRange& r : match_ranges) {
      r.start = r.start > k32 ? r.start - k32 : 0;
      r.end = r.end > k32 ? r.end - k32 : 0;
    }
  }
  for (auto* list : {&context_before, &context_after}) {
    for (std::string& line : *list) line.erase(0, leading_white_space(line));
  }
}

}  // namespace quarn_search
