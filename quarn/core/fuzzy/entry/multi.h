// Several needles against one haystack: the haystack must match every plain needle and no negated one. Its
// score is the sum of the plain needles' scores (saturating at 65535), its positions the union of theirs
// (highest first, each once), and it is exact when any plain needle matched exactly.
//
// MultiIndicesWalk is the lazy walk over a list: each next() examines haystacks until one passes and yields
// its MatchIndices, whose index is the haystack's position in the list (rejected haystacks use up their
// number too). Negated needles are tested with the score-only form, plain ones with the positions form.
//
// The walk writes the sub-kinds' scratch: one walk per Multi at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quarn/core/fuzzy/kinds.h"
#include "quarn/core/fuzzy/results.h"

namespace quarn_search::neo_plinket {

// One haystack against the sub-kinds, in their order; evaluation stops at the first rejection.
std::optional<MatchIndices> match_one_indices_multi(std::vector<SingleKind>& kinds, const std::uint8_t* haystack,
                                                    std::size_t len, std::uint32_t index);

class MultiIndicesWalk {
 public:
  MultiIndicesWalk(std::vector<SingleKind>& kinds, std::span<const std::string_view> haystacks)
      : kinds_(kinds), haystacks_(haystacks) {}

  // The next passing haystack, or none at the end of the list.
  std::optional<MatchIndices> next();

 private:
  std::vector<SingleKind>& kinds_;
  std::span<const std::string_view> haystacks_;
  std::uint64_t counter_ = 0;
};

// Sorts positions highest first and drops repeats.
void sort_unique_positions(std::vector<std::uint32_t>& positions);

}  // namespace quarn_search::neo_plinket
