// Byte-rule score matrix: a Smith-Waterman local alignment of the needle's bytes against a region of at most
// 1024 bytes, one row per needle byte and one lane per region byte, in 16 lanes of 8 bits or 8 lanes of 16
// bits with saturating arithmetic. It fills the kind's score and match matrices for the traceback and returns
// the largest lane of the final row.
//
// The horizontal gap scan takes log2(L) shifted steps inside a column and sees earlier columns only through
// their stored final values, so the result depends on the lane count: each width must be computed with its
// own L (the same input can score differently in 8- and 16-bit lanes).
//
// One template serves every entry form (score only, score list, positions) and every typo budget; it writes
// only rows 1..n of columns 1..C and columns_used, and allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quarn/core/fuzzy/internal_error.h"
#include "quarn/core/fuzzy/score_matrix_common.h"

namespace quarn_search::neo_plinket {

template <typename Backend, typename Lane>
Lane smith_waterman_score(ScoreMatrixRecord& m, const std::uint8_t* region, std::size_t len, bool prefix_allowed) {
  using Ops = typename Backend::template Ops<Lane>;
  using V = typename Ops::V;
  constexpr std::size_t L = Ops::kLanes;
  if (len > kMaxMatrixBytes) internal_error("score matrix region longer than 1024 bytes");
  const std::size_t n = m.greedy_needle.size();
  const std::size_t columns = (len + L - 1) / L;
  m.columns_used = columns + 1;
  if (columns == 0 || n == 0) return 0;

  const LaneWeights<Ops> w(m.weights);
  ColumnBonus<Ops> bonus;
  Block16* H = m.score_matrix.data();
  Block16* Mx = m.mask_matrix.data();
  const std::size_t stride = m.score_stride;
  V best = Ops::zero();

  for (std::size_t i = 0; i < columns; ++i) {
    const std::size_t base = i * L;
    V bytes = common::simd::load_bytes_bounded<Ops>(region, len, base);
    // Lanes past the region's end are zero bytes; they never match, whatever the needle holds (a NUL needle
    // byte would otherwise match the padding and report positions outside the haystack).
    V valid = Ops::lanes_below(len - base);
    V B = bonus.next(bytes, w, i == 0 && prefix_allowed);

    V above = Ops::zero();
    V above_mask = Ops::zero();
    for (std::size_t j = 0; j < n; ++j) {
      V own = Ops::and_(Ops::eq(bytes, Ops::load(m.matrix_splats[j].own)), valid);
      V matched = Ops::or_(own, Ops::and_(Ops::eq(bytes, Ops::load(m.matrix_splats[j].variant)), valid));

      V diag = Ops::template shift_in<1>(Ops::load(H[j * stride + i]), above);
      V d = Ops::select(matched, Ops::adds(diag, B), diag);
      d = Ops::subs(d, w.mismatch);
      d = Ops::select(own, Ops::adds(d, w.matching_case), d);
      V u = Ops::subs(Ops::subs(above, w.gap_extend), Ops::and_(above_mask, w.gap_surcharge));
      V v = Ops::max(d, u);

      const V left = Ops::load(H[(j + 1) * stride + i]);
      const V left_mask = Ops::load(Mx[(j + 1) * stride + i]);
      auto step = [&]<int S>(std::integral_constant<int, S>, V cost) {
        V src = Ops::template shift_in<S>(left, v);
        V src_mask = Ops::template shift_in<S>(left_mask, matched);
        v = Ops::max(v, Ops::subs(src, Ops::adds(cost, Ops::and_(src_mask, w.gap_surcharge))));
      };
      step(std::integral_constant<int, 1>{}, w.step_cost[0]);
      step(std::integral_constant<int, 2>{}, w.step_cost[1]);
      step(std::integral_constant<int, 4>{}, w.step_cost[2]);
      if constexpr (L == 16) step(std::integral_constant<int, 8>{}, w.step_cost[3]);

      Ops::store(H[(j + 1) * stride + i + 1], v);
      Ops::store(Mx[(j + 1) * stride + i + 1], matched);
      above = v;
      above_mask = matched;
    }
    best = Ops::max(best, above);
  }
  return Ops::hmax(best);
}

}  // namespace quarn_search::neo_plinket
