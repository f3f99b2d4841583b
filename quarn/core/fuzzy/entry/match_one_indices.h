// The with-positions entry form for one haystack and one single-needle kind. It picks the variant once from
// the kind (lane width, text class, typo limit, or literal) and returns no match or the MatchIndices:
// positions highest first, the index passed in, the score with any exact-match bonus, and the exact flag.
// Positions are byte offsets: every byte of each matched character on the Unicode and literal paths.
//
// The kind's scratch is overwritten: one kind serves one call at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "quarn/core/matcher/records.h"

namespace quarn_search::neo_plinket {

std::optional<MatchIndices> match_one_indices(SingleKind& kind, const std::uint8_t* haystack, std::size_t len,
                                              std::uint32_t index);

inline std::optional<MatchIndices> match_one_indices(SingleKind& kind, std::string_view haystack,
                                                     std::uint32_t index) {
  return match_one_indices(kind, reinterpret_cast<const std::uint8_t*>(haystack.data()), haystack.size(), index);
}

}  // namespace quarn_search::neo_plinket
