// List drivers: a matcher applied to a whole list of haystacks, numbering them by their position in the list.
//
// - match_list: score only; appends one Match per matching haystack in list order. A multi-needle kind
//   narrows the candidates needle by needle, starting from the first plain needle; later needles only see
//   the survivors. Scores add (saturating), end columns take the larger, exact flags OR.
// - match_list_indices: with positions; one MatchIndices per matching haystack, ordered as the matcher's
//   configuration asks (result_order).
//
// A list of more than 4294967295 haystacks is refused: the process stops with a message (callers keep their
// lists below that size). Both write the kind's scratch: a matcher serves one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "quarn/core/matcher/records.h"

namespace quarn_search::neo_plinket {

void match_list(MatcherKind& kind, std::span<const std::string_view> haystacks, std::vector<Match>& out);

std::vector<MatchIndices> match_list_indices(Matcher& matcher, std::span<const std::string_view> haystacks);

// The indexed kernel of a single fuzzy or literal kind: records in list order, before any ordering.
std::vector<MatchIndices> match_list_indices_single(SingleKind& kind, std::span<const std::string_view> haystacks);

// Reorders a result vector as `order` (a ResultOrder byte) asks.
void apply_result_order(std::vector<MatchIndices>& results, std::uint8_t order);

// Stops the process when a list is too long to be numbered in 32 bits.
void check_haystack_count(std::size_t count);

}  // namespace quarn_search::neo_plinket
