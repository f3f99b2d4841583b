// End column of the best alignment: the leftmost region byte of the final matrix row that holds the row's
// maximum, read from the matrix that the last fill of the same region left in the kind. Regions over 1024
// bytes never reach a matrix: their end column is the last position the greedy matcher places.
//
// The position counts the lanes past the region's end (the byte-rule matrix scores them), so it can reach
// C x L - 1 and may lie at or past the region's length; users that index with it must clamp.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "quarn/core/fuzzy/greedy.h"
#include "quarn/core/fuzzy/score_matrix_common.h"

namespace quarn_search::neo_plinket {

template <typename Backend, typename Lane>
std::uint16_t match_end_column(const ScoreMatrixRecord& m, const std::uint8_t* region, std::size_t len, bool unicode) {
  using Ops = typename Backend::template Ops<Lane>;
  constexpr std::size_t L = Ops::kLanes;
  if (len > kMaxMatrixBytes) {
    auto g = match_greedy(reinterpret_cast<const std::uint8_t*>(m.greedy_needle.data()), m.greedy_needle.size(),
                          region, len, m.weights, m.case_sensitive, true);
    if (!g || g->positions.empty()) return 0;
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(g->positions.back(), 65535));
  }
  const std::size_t columns = (len + L - 1) / L;
  if (columns == 0) return 0;
  const std::size_t row = unicode ? m.matrix_chars.size() : m.greedy_needle.size();
  Lane best = 0;
  std::size_t result = 0;
  for (std::size_t c = 1; c <= columns; ++c) {
    auto v = Ops::load(m.score_matrix[row * m.score_stride + c]);
    Lane top = Ops::hmax(v);
    if (top > best) {
      best = top;
      result = L * (c - 1) + static_cast<std::size_t>(Ops::first_lane_equal(v, top));
    }
  }
  return static_cast<std::uint16_t>(std::min<std::size_t>(result, 65535));
}

template <typename Backend = common::simd::Native>
std::uint16_t match_end_column_narrow(const ScoreMatrixRecord& m, const std::uint8_t* region, std::size_t len,
                                      bool unicode) {
  return match_end_column<Backend, std::uint8_t>(m, region, len, unicode);
}

template <typename Backend = common::simd::Native>
std::uint16_t match_end_column_wide(const ScoreMatrixRecord& m, const std::uint8_t* region, std::size_t len,
                                    bool unicode) {
  return match_end_column<Backend, std::uint16_t>(m, region, len, unicode);
}

}  // namespace quarn_search::neo_plinket
