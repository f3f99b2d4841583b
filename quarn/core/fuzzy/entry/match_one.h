// Score-only entry forms of a single-needle kind: one haystack, or a list whose loop runs inside the chosen
// specialisation. Each picks the specialisation once per call (lane width x text class x typo budget, or the
// literal path) and reports score, end column and exact flag; no positions.
//
// The kind's scratch is overwritten: one kind serves one call at a time (parallel callers score copies).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quarn/core/matcher/records.h"

namespace quarn_search::neo_plinket {

// No match, or the Match of the haystack carrying `index` unchanged.
std::optional<Match> match_one(SingleKind& kind, const std::uint8_t* haystack, std::size_t len, std::uint32_t index);

inline std::optional<Match> match_one(SingleKind& kind, std::string_view haystack, std::uint32_t index) {
  return match_one(kind, reinterpret_cast<const std::uint8_t*>(haystack.data()), haystack.size(), index);
}

// Appends one Match per matching haystack, in list order, each with its position in the list; entries already
// in `out` stay. A list of 2^32 haystacks or more stops the process (callers refuse such lists first).
void match_list_single(SingleKind& kind, std::span<const std::string_view> haystacks, std::vector<Match>& out);

}  // namespace quarn_search::neo_plinket
