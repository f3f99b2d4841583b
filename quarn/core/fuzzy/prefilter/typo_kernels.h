// With-positions kernels of every fuzzy variant with a typo limit: the minimum-length gate, the prefilter of
// the variant's class and budget, the window it returns, then the matcher's windowed scoring (greedy above
// 1024 bytes, else the score matrix and the traceback with the budget as its typo allowance) and the exact
// test. The prefilter alone decides whether a haystack matches; a passing one always gives a MatchIndices,
// possibly with score 0 and no positions.
//
// The one- and two-typo character kernels are these templates with the fixed-budget prefilter, in 8- and
// 16-bit lanes; their results equal the general character kernel's with the same budget whenever their
// prefilter passes.
//
// Templates over the vector backend family and the score lane type; the kind's scratch is overwritten, so a
// kind serves one call at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "quarn/core/fuzzy/indices_pipeline.h"
#include "quarn/core/fuzzy/kinds.h"
#include "quarn/core/fuzzy/results.h"
#include "quarn/core/fuzzy/typo_limit.h"
#include "quarn/core/fuzzy/prefilter/candidate_window.h"
#include "quarn/core/fuzzy/prefilter/prefilters_impl.h"

namespace quarn_search::neo_plinket {

template <typename Backend, typename Lane, bool Unicode, typename Limit, typename Prefilter>
std::optional<MatchIndices> match_indices_windowed(FuzzyPayload& f, const std::uint8_t* hay, std::size_t len,
                                                   std::uint32_t index, Limit limit, Prefilter prefilter) {
  if (len < f.min_haystack_len) return std::nullopt;
  std::optional<CandidateWindow> w = prefilter(f, hay, len);
  if (!w) return std::nullopt;
  return score_window_with_positions<Backend, Lane, Unicode>(f, hay, len, index, scored_window(*w, len), limit);
}

template <typename Backend, typename Lane>
std::optional<MatchIndices> match_indices_ascii_no_typos(FuzzyPayload& f, const std::uint8_t* hay,
                                                         std::size_t len, std::uint32_t index) {
  return match_indices_windowed<Backend, Lane, false>(f, hay, len, index, FixedTypoLimit<0>{},
                                                      prefilter_ascii_with<Backend>);
}

template <typename Backend, typename Lane, std::uint16_t K>
std::optional<MatchIndices> match_indices_ascii_typos_fixed(FuzzyPayload& f, const std::uint8_t* hay,
                                                            std::size_t len, std::uint32_t index) {
  return match_indices_windowed<Backend, Lane, false>(f, hay, len, index, FixedTypoLimit<K>{},
                                                      prefilter_ascii_typos_fixed_with<Backend, K>);
}

template <typename Backend, typename Lane>
std::optional<MatchIndices> match_indices_ascii_typos(FuzzyPayload& f, const std::uint8_t* hay, std::size_t len,
                                                      std::uint32_t index) {
  const auto k = static_cast<std::uint16_t>(kind_typo_budget(f));
  return match_indices_windowed<Backend, Lane, false>(f, hay, len, index, RuntimeTypoLimit{k},
                                                      prefilter_ascii_typos_with<Backend>);
}

template <typename Backend, typename Lane>
std::optional<MatchIndices> match_indices_unicode_no_typos(FuzzyPayload& f, const std::uint8_t* hay,
                                                           std::size_t len, std::uint32_t index) {
  return match_indices_windowed<Backend, Lane, true>(f, hay, len, index, FixedTypoLimit<0>{},
                                                     prefilter_unicode_with<Backend>);
}

template <typename Backend, typename Lane>
std::optional<MatchIndices> match_indices_unicode_one_typo(FuzzyPayload& f, const std::uint8_t* hay,
                                                           std::size_t len, std::uint32_t index) {
  return match_indices_windowed<Backend, Lane, true>(f, hay, len, index, FixedTypoLimit<1>{},
                                                     prefilter_unicode_typos_fixed_with<Backend, 1>);
}

template <typename Backend, typename Lane>
std::optional<MatchIndices> match_indices_unicode_two_typos(FuzzyPayload& f, const std::uint8_t* hay,
                                                            std::size_t len, std::uint32_t index) {
  return match_indices_windowed<Backend, Lane, true>(f, hay, len, index, FixedTypoLimit<2>{},
                                                     prefilter_unicode_typos_fixed_with<Backend, 2>);
}

template <typename Backend, typename Lane>
std::optional<MatchIndices> match_indices_unicode_typos(FuzzyPayload& f, const std::uint8_t* hay,
                                                        std::size_t len, std::uint32_t index) {
  const auto k = static_cast<std::uint16_t>(kind_typo_budget(f));
  return match_indices_windowed<Backend, Lane, true>(f, hay, len, index, RuntimeTypoLimit{k},
                                                     prefilter_unicode_typos_with<Backend>);
}

}  // namespace quarn_search::neo_plinket
