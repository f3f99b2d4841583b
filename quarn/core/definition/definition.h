// The definition test: is a match on a line the name that the line defines?
//
// Content search asks this for matching lines when the caller wants definitions classified,
// filtered in or filtered out; result ordering asks it to put files that define a searched name
// first. The test is line-local and heuristic: one hand-written scanner per language kind reads the
// single line it is given (never the file around it), finds at most one name span, and compares
// that span with the match ranges.
//
// Contract: pure functions over bytes. No allocation, no shared state, no reads outside the line;
// safe to call from any number of threads at once. Lines need not be valid UTF-8; bytes of 0x80
// and above are identifier bytes. Callers pass the line without its terminator (content search
// only asks for lines of at most 256 bytes, but any length is handled).
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "quarn/core/definition/match_range.h"
#include "quarn/core/language/language_id.h"

namespace quarn_search {

// True when `language` has rules (1..17), the rules find the name the line defines, and the
// ranges pick that name:
// - fuzzy_ranges false (literal or regex occurrences): some non-empty range overlaps the name;
//   empty ranges are ignored.
// - fuzzy_ranges true (the characters a fuzzy match picked): there is at least one range and
//   every range is non-empty and lies inside the name.
// A range that only touches the name at an edge does not overlap it.
bool is_definition(LanguageId language, std::string_view line, std::span<const MatchRange> ranges,
                   bool fuzzy_ranges) noexcept;

// The span of the name that `line` defines under the rules of `language`, if any; none for
// languages without rules. `is_definition` is this followed by the range comparison.
std::optional<NameSpan> find_definition_name(LanguageId language, std::string_view line) noexcept;

}  // namespace quarn_search
