// The per-haystack pipeline shared by every fuzzy entry form, and the dispatch that picks one of its twenty
// specialisations (lane width x text class x typo budget) once per call.
//
// Steps: length gate; span (the whole haystack without a budget, else the prefilter's window widened by one
// byte at its start); greedy matcher for spans over 1024 bytes, else the score matrix; exact test (whole span,
// byte-equal needle). The score-only forms add the end column, the forms with positions the traceback.
//
// The kind's scratch is overwritten; one kind serves one call at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>

#include "common/simd/backends.h"
#include "quarn/core/fuzzy/end_column.h"
#include "quarn/core/fuzzy/greedy.h"
#include "quarn/core/fuzzy/indices_pipeline.h"
#include "quarn/core/fuzzy/results.h"
#include "quarn/core/fuzzy/entry/prefilter_seam.h"

namespace quarn_search::neo_plinket {

// Length gate and span of one haystack, or none when the haystack cannot match.
template <bool Unicode, typename Budget>
inline std::optional<ScoredWindow> fuzzy_span(FuzzyPayload& f, const std::uint8_t* hay, std::size_t len) {
  if (len < f.min_haystack_len) return std::nullopt;
  if constexpr (kHasBudget<Budget>) {
    return prefilter_span<Unicode, Budget>(f, hay, len);
  } else {
    return whole_haystack(len);
  }
}

// Score-only result of one haystack: score (exact bonus included), end column, exact flag.
template <typename Lane, bool Unicode, typename Budget>
inline std::optional<Match> fuzzy_match_one(FuzzyPayload& f, const std::uint8_t* hay, std::size_t len,
                                            std::uint32_t index) {
  std::optional<ScoredWindow> w = fuzzy_span<Unicode, Budget>(f, hay, len);
  if (!w) return std::nullopt;
  ScoreMatrixRecord& m = f.matrix;
  const std::uint8_t* region = hay + w->start;
  const std::size_t region_len = w->end - w->start;
  Match out;
  out.index = index;
  std::uint16_t column = 0;
  if (region_len > kMaxMatrixBytes) {
    // The greedy pass gives the score and, through its last placed byte, the end column in one go.
    auto g = match_greedy(reinterpret_cast<const std::uint8_t*>(m.greedy_needle.data()), m.greedy_needle.size(),
                          region, region_len, m.weights, m.case_sensitive, w->prefix_allowed);
    if (g) {
      out.score = g->score;
      if (!g->positions.empty())
        column = static_cast<std::uint16_t>(std::min<std::uint32_t>(g->positions.back(), 65535));
    }
  } else {
    out.score = fill_score_matrix<common::simd::Native, Lane, Unicode>(m, region, region_len, w->prefix_allowed);
    column = match_end_column<common::simd::Native, Lane>(m, region, region_len, Unicode);
  }
  if (w->whole && is_exact_match(f, hay, len)) {
    out.exact = true;
    out.score = add_saturating(out.score, f.resolved_config.weights.exact_match_bonus);
  }
  const std::uint64_t start = std::min<std::uint64_t>(w->start, 65535);
  out.end_column = static_cast<std::uint16_t>(std::min<std::uint64_t>(start + column, 65535));
  return out;
}

// With-positions result of one haystack.
template <typename Lane, bool Unicode, typename Budget>
inline std::optional<MatchIndices> fuzzy_match_one_indices(FuzzyPayload& f, const std::uint8_t* hay,
                                                           std::size_t len, std::uint32_t index) {
  std::optional<ScoredWindow> w = fuzzy_span<Unicode, Budget>(f, hay, len);
  if (!w) return std::nullopt;
  return score_window_with_positions<common::simd::Native, Lane, Unicode>(f, hay, len, index, *w,
                                                                       typo_limit_of<Budget>(f));
}

// Calls fn.template operator()<Lane, Unicode, Budget>(f) for the kind's specialisation. Chosen once: the
// callee holds the whole per-haystack loop.
template <typename Lane, typename Fn>
inline decltype(auto) dispatch_budget(const SingleKind& kind, FuzzyPayload& f, Fn&& fn) {
  if (kind.has_max_typos == 0) {
    return kind.unicode ? fn.template operator()<Lane, true, NoBudget>(f)
                        : fn.template operator()<Lane, false, NoBudget>(f);
  }
  if (kind.unicode) {
    switch (kind.max_typos) {
      case 0: return fn.template operator()<Lane, true, Budget0>(f);
      case 1: return fn.template operator()<Lane, true, Budget1>(f);
      case 2: return fn.template operator()<Lane, true, Budget2>(f);
      default: return fn.template operator()<Lane, true, BudgetN>(f);
    }
  }
  switch (kind.max_typos) {
    case 0: return fn.template operator()<Lane, false, Budget0>(f);
    case 1: return fn.template operator()<Lane, false, Budget1>(f);
    case 2: return fn.template operator()<Lane, false, Budget2>(f);
    default: return fn.template operator()<Lane, false, BudgetN>(f);
  }
}

template <typename Fn>
inline decltype(auto) dispatch_fuzzy(const SingleKind& kind, FuzzyPayload& f, Fn&& fn) {
  if (f.matrix.width == LaneWidth::U8) return dispatch_budget<std::uint8_t>(kind, f, fn);
  return dispatch_budget<std::uint16_t>(kind, f, fn);
}

}  // namespace quarn_search::neo_plinket
