// Parts of the list drivers (match_list, match_list_indices in fuzzy.h) that tests and tools reach directly.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "quarn/core/fuzzy/kinds.h"
#include "quarn/core/fuzzy/results.h"

namespace quarn_search::neo_plinket {

// The indexed kernel of a single fuzzy or literal kind: records in list order, before any ordering.
std::vector<MatchIndices> match_list_indices_single(SingleKind& kind, std::span<const std::string_view> haystacks);

// Reorders a result vector as `order` (a ResultOrder byte) asks.
void apply_result_order(std::vector<MatchIndices>& results, std::uint8_t order);

}  // namespace quarn_search::neo_plinket
