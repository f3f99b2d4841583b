// Scoring of one window of a haystack with positions: the part of every fuzzy with-positions path that comes
// after the length gate and the prefilter. A window over 1024 bytes goes to the greedy matcher; otherwise the
// score matrix of the kind's rule set is filled and walked back. The exact test and its bonus close it.
//
// Kinds without a typo limit score the whole haystack as one window; kinds with a limit score the window
// their prefilter returns, with the walk bounded by the limit. The kind's scratch is overwritten.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

#include "quarn/core/fuzzy/greedy.h"
#include "quarn/core/fuzzy/internal_error.h"
#include "quarn/core/fuzzy/results.h"
#include "quarn/core/fuzzy/score_matrix_ascii.h"
#include "quarn/core/fuzzy/score_matrix_unicode.h"
#include "quarn/core/fuzzy/traceback.h"

namespace quarn_search::neo_plinket {

// The bytes [start, end) of a haystack that are scored. `prefix_allowed`: start is byte 0. `whole`: the
// window is the whole haystack (only then can the match be exact).
struct ScoredWindow {
  std::size_t start = 0;
  std::size_t end = 0;
  bool prefix_allowed = true;
  bool whole = true;
};

inline ScoredWindow whole_haystack(std::size_t len) { return {0, len, true, true}; }

template <typename Backend, typename Lane, bool Unicode>
Lane fill_score_matrix(ScoreMatrixRecord& m, const std::uint8_t* region, std::size_t len, bool prefix_allowed) {
  if constexpr (Unicode) {
    return smith_waterman_score_unicode<Backend, Lane>(m, region, len, prefix_allowed);
  } else {
    return smith_waterman_score<Backend, Lane>(m, region, len, prefix_allowed);
  }
}

// True when the haystack equals the needle byte for byte (case included).
inline bool is_exact_match(const FuzzyPayload& f, const std::uint8_t* hay, std::size_t len) {
  return len == f.needle_text.size() && (len == 0 || std::memcmp(hay, f.needle_text.data(), len) == 0);
}

inline std::uint16_t add_saturating(std::uint16_t a, std::uint16_t b) {
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(std::uint32_t{a} + b, 65535));
}

template <typename Backend, typename Lane, bool Unicode, typename Limit>
MatchIndices score_window_with_positions(FuzzyPayload& f, const std::uint8_t* hay, std::size_t hay_len,
                                         std::uint32_t index, ScoredWindow w, Limit limit) {
  MatchIndices out;
  out.index = index;
  ScoreMatrixRecord& m = f.matrix;
  const std::uint8_t* region = hay + w.start;
  const std::size_t len = w.end - w.start;
  if (len > kMaxMatrixBytes) {
    auto g = match_greedy(reinterpret_cast<const std::uint8_t*>(m.greedy_needle.data()), m.greedy_needle.size(),
                          region, len, m.weights, m.case_sensitive, w.prefix_allowed);
    if (g) {
      out.score = g->score;
      out.indices = std::move(g->positions);
      for (std::uint32_t& p : out.indices) {
        std::uint64_t shifted = std::uint64_t{p} + w.start;
        if (shifted > std::numeric_limits<std::uint32_t>::max()) internal_error(kIndexOverflow);
        p = static_cast<std::uint32_t>(shifted);
      }
      std::reverse(out.indices.begin(), out.indices.end());
    }
  } else {
    Lane best = fill_score_matrix<Backend, Lane, Unicode>(m, region, len, w.prefix_allowed);
    out.score = best;
    if (best > 0) {
      out.indices.reserve(m.greedy_needle.size());
      trace_alignment<Backend, Lane, Unicode>(m, region, len, best, w.start, limit, out.indices);
    }
  }
  if (w.whole && is_exact_match(f, hay, hay_len)) {
    out.exact = true;
    out.score = add_saturating(out.score, f.resolved_config.weights.exact_match_bonus);
  }
  return out;
}

// The whole pipeline of a kind without a typo limit: only the length gate can refuse a haystack.
template <typename Backend, typename Lane, bool Unicode>
std::optional<MatchIndices> match_indices_without_limit(FuzzyPayload& f, const std::uint8_t* hay, std::size_t len,
                                                        std::uint32_t index) {
  if (len < f.min_haystack_len) return std::nullopt;
  return score_window_with_positions<Backend, Lane, Unicode>(f, hay, len, index, whole_haystack(len), NoTypoLimit{});
}

}  // namespace quarn_search::neo_plinket
