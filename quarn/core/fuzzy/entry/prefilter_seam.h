// The one place where the entry forms meet the prefilters: for each text class and typo budget, the function
// that decides whether a haystack can hold the needle and returns the span to score.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quarn/core/fuzzy/indices_pipeline.h"
#include "quarn/core/fuzzy/internal_error.h"
#include "quarn/core/fuzzy/kinds.h"
#include "quarn/core/fuzzy/typo_limit.h"
#include "quarn/core/fuzzy/prefilter/candidate_window.h"
#include "quarn/core/fuzzy/prefilter/prefilters.h"

namespace quarn_search::neo_plinket {

// Typo-budget classes of a fuzzy kind: none, 0, 1, 2, or 3 and more (read from the kind).
struct NoBudget {};
struct Budget0 {};
struct Budget1 {};
struct Budget2 {};
struct BudgetN {};

template <typename Budget>
inline constexpr bool kHasBudget = !std::is_same_v<Budget, NoBudget>;

// The traceback's typo allowance of each class.
template <typename Budget>
auto typo_limit_of(const FuzzyPayload& f) {
  if constexpr (std::is_same_v<Budget, NoBudget>) return NoTypoLimit{};
  else if constexpr (std::is_same_v<Budget, Budget0>) return FixedTypoLimit<0>{};
  else if constexpr (std::is_same_v<Budget, Budget1>) return FixedTypoLimit<1>{};
  else if constexpr (std::is_same_v<Budget, Budget2>) return FixedTypoLimit<2>{};
  else return RuntimeTypoLimit{f.resolved_config.max_typos};
}

// The span of a haystack that a typo-limited variant scores, or none when its prefilter rejects the haystack.
// The prefilter itself lets every haystack through, whole, when the needle has no more units than the budget.
template <bool Unicode, typename Budget>
inline std::optional<ScoredWindow> prefilter_span(FuzzyPayload& f, const std::uint8_t* hay, std::size_t len) {
  static_assert(kHasBudget<Budget>);
  std::optional<CandidateWindow> w;
  if constexpr (Unicode) {
    if constexpr (std::is_same_v<Budget, Budget0>) w = prefilter_unicode(f, hay, len);
    else if constexpr (std::is_same_v<Budget, Budget1>) w = prefilter_unicode_typos_one(f, hay, len);
    else if constexpr (std::is_same_v<Budget, Budget2>) w = prefilter_unicode_typos_two(f, hay, len);
    else w = prefilter_unicode_typos(f, hay, len);
  } else {
    if constexpr (std::is_same_v<Budget, Budget0>) w = prefilter_ascii(f, hay, len);
    else if constexpr (std::is_same_v<Budget, Budget1>) w = prefilter_ascii_typos_one(f, hay, len);
    else if constexpr (std::is_same_v<Budget, Budget2>) w = prefilter_ascii_typos_two(f, hay, len);
    else w = prefilter_ascii_typos(f, hay, len);
  }
  if (!w) return std::nullopt;
  return scored_window(*w, len);
}

}  // namespace quarn_search::neo_plinket
