/*
 * Turns a kind's lane width, rule set and typo budget, known only at run time, into a choice of
 * template instance. The entry function checks the kind and fixes the lane type, then run picks
 * the kernel, whose result goes back unchanged.
 */
#include "quarn/core/fuzzy/prefilter/match_indices_with_typo_limit.h"

#include "common/simd/backends.h"
#include "quarn/core/fuzzy/internal_error.h"
#include "quarn/core/fuzzy/prefilter/typo_kernels.h"

namespace quarn_search::neo_plinket {

namespace {

using common::simd::Native;

template <typename Lane>
std::optional<MatchIndices> run(SingleKind& kind, FuzzyPayload& f, const std::uint8_t* hay, std::size_t len,
                                std::uint32_t index) {
  if (kind.unicode) {
    switch (kind.max_typos) {
      case 0: return match_indices_unicode_no_typos<Native, Lane>(f, hay, len, index);
      // Budgets 1 and 2 keep their own character kernels because their scan can reject haystacks
      // the general one accepts; folding them into the default would change results.
      case 1: return match_indices_unicode_one_typo<Native, Lane>(f, hay, len, index);
      case 2: return match_indices_unicode_two_typos<Native, Lane>(f, hay, len, index);
      // The general kernels take the budget from the payload's resolved configuration, not from
      // kind.max_typos, so the two must agree.
      default: return match_indices_unicode_typos<Native, Lane>(f, hay, len, index);
    }
  }
  switch (kind.max_typos) {
    case 0: return match_indices_ascii_no_typos<Native, Lane>(f, hay, len, index);
    case 1: return match_indices_ascii_typos_fixed<Native, Lane, 1>(f, hay, len, index);
    case 2: return match_indices_ascii_typos_fixed<Native, Lane, 2>(f, hay, len, index);
    default: return match_indices_ascii_typos<Native, Lane>(f, hay, len, index);
  }
}

}  // namespace

std::optional<MatchIndices> match_indices_with_typo_limit(SingleKind& kind, const std::uint8_t* hay,
                                                          std::size_t len, std::uint32_t index) {
  FuzzyPayload* f = kind.fuzzy();
  if (f == nullptr || kind.has_max_typos == 0) internal_error("typo-limit kernel called for a kind without a limit");
  return f->matrix.width == LaneWidth::U8 ? run<std::uint8_t>(kind, *f, hay, len, index)
                                          : run<std::uint16_t>(kind, *f, hay, len, index);
}

}  // namespace quarn_search::neo_plinket
