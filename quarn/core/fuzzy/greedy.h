// Greedy matcher for regions longer than the score matrix takes (over 1024 bytes): one left-to-right pass that
// takes each needle byte at its first possible position and scores the result with the same weights. It
// finds a match whenever one exists but does not look for the best alignment.
//
// Pure function; any number of threads may call it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "quarn/core/fuzzy/kinds.h"

namespace quarn_search::neo_plinket {

struct GreedyMatch {
  std::uint16_t score = 0;
  std::vector<std::uint32_t> positions;  // one per needle byte, ascending, relative to the region
};

// None when the region is shorter than the needle or a needle byte (or, unless case-sensitive, its other
// ASCII case) cannot be placed after the previous one with room left for the rest. Non-ASCII bytes match
// only themselves. `prefix_allowed`: the region begins at the haystack's first byte.
std::optional<GreedyMatch> match_greedy(const std::uint8_t* needle, std::size_t needle_len,
                                        const std::uint8_t* region, std::size_t region_len,
                                        const ScoringWeights& weights, bool case_sensitive, bool prefix_allowed);

}  // namespace quarn_search::neo_plinket
