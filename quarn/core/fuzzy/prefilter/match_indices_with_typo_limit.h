// The with-positions entry for a fuzzy single kind that has a typo limit: picks the kernel once from the
// kind's lane width, rule set and budget (0, 1, 2, or 3 and more) and runs it on one haystack. Returns no
// match or the MatchIndices (positions highest first, the index passed in, score, exact flag).
//
// The kind must be a fuzzy kind with has_max_typos set; its scratch is overwritten (one call at a time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "quarn/core/fuzzy/kinds.h"
#include "quarn/core/fuzzy/results.h"

namespace quarn_search::neo_plinket {

std::optional<MatchIndices> match_indices_with_typo_limit(SingleKind& kind, const std::uint8_t* haystack,
                                                          std::size_t len, std::uint32_t index);

inline std::optional<MatchIndices> match_indices_with_typo_limit(SingleKind& kind, std::string_view haystack,
                                                                 std::uint32_t index) {
  return match_indices_with_typo_limit(kind, reinterpret_cast<const std::uint8_t*>(haystack.data()),
                                       haystack.size(), index);
}

}  // namespace quarn_search::neo_plinket
