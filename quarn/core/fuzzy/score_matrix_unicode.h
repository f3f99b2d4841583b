// Character-rule score matrix for Unicode kinds: one row per needle character, one lane per region byte. A
// needle character matches only where its whole UTF-8 sequence (or its case variant's) begins at a character
// start; continuation bytes neither match nor cost gap steps, so skipping a character costs one gap extend
// whatever its byte length, and the gap-open surcharge is paid once after a whole matched character.
//
// Shares the kind's matrices, the bonus rules and the lane geometry with the byte-rule matrix; additionally it
// carries, per row, the extended match flags of the previous column in carry_buffer. Allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quarn/core/fuzzy/internal_error.h"
#include "quarn/core/fuzzy/score_matrix_common.h"

namespace quarn_search::neo_plinket {

template <typename Backend, typename Lane>
Lane smith_waterman_score_unicode(ScoreMatrixRecord& m, const std::uint8_t* region, std::size_t len,
                               bool prefix_allowed) {
  using Ops = typename Backend::template Ops<Lane>;
  using V = typename Ops::V;
  constexpr std::size_t L = Ops::kLanes;
  constexpr int kSteps = L == 16 ? 4 : 3;
  if (len > kMaxMatrixBytes) internal_error("score matrix region longer than 1024 bytes");
  const std::size_t n = m.matrix_chars.size();
  if (n == 0) return 0;
  const std::size_t columns = (len + L - 1) / L;
  m.columns_used = columns + 1;
  for (std::size_t r = 0; r <= n && r < m.carry_buffer.size(); ++r) m.carry_buffer[r] = Block16{};
  if (columns == 0) return 0;

  const LaneWeights<Ops> w(m.weights);
  ColumnBonus<Ops> bonus;
  Block16* H = m.score_matrix.data();
  Block16* Mx = m.mask_matrix.data();
  Block16* carry = m.carry_buffer.data();
  const std::size_t stride = m.score_stride;
  V best = Ops::zero();
  // Per scan step s: cost[s] = G x (continuation bytes among the s positions ending at each lane), saturating;
  // starts[s] = some character start among them. Kept from the previous column for the lanes that reach back.
  V prev_cost[4] = {Ops::zero(), Ops::zero(), Ops::zero(), Ops::zero()};
  V prev_starts[4] = {Ops::zero(), Ops::zero(), Ops::zero(), Ops::zero()};

  for (std::size_t i = 0; i < columns; ++i) {
    const std::size_t base = i * L;
    V y[4];
    for (std::size_t d = 0; d < 4; ++d) y[d] = common::simd::load_bytes_bounded<Ops>(region, len, base + d);
    V valid = Ops::lanes_below(len - base);
    V continuation = Ops::and_(Ops::in_range(y[0], 0x80, 0xBF), valid);
    V start = Ops::and_not(valid, continuation);
    V B = bonus.next(y[0], w, i == 0 && prefix_allowed);

    V cost[4], starts[4];
    cost[0] = Ops::and_(continuation, w.gap_extend);
    starts[0] = start;
    cost[1] = Ops::adds(cost[0], Ops::template shift_in<1>(prev_cost[0], cost[0]));
    starts[1] = Ops::or_(starts[0], Ops::template shift_in<1>(prev_starts[0], starts[0]));
    cost[2] = Ops::adds(cost[1], Ops::template shift_in<2>(prev_cost[1], cost[1]));
    starts[2] = Ops::or_(starts[1], Ops::template shift_in<2>(prev_starts[1], starts[1]));
    if constexpr (L == 16) {
      cost[3] = Ops::adds(cost[2], Ops::template shift_in<4>(prev_cost[2], cost[2]));
      starts[3] = Ops::or_(starts[2], Ops::template shift_in<4>(prev_starts[2], starts[2]));
    } else {
      cost[3] = starts[3] = Ops::zero();
    }
    V step_cost[4];
    for (int s = 0; s < kSteps; ++s) step_cost[s] = Ops::subs(w.step_cost[s], cost[s]);

    V above = Ops::zero();
    V above_mask = Ops::zero();
    for (std::size_t j = 0; j < n; ++j) {
      const CaseChar& ch = m.matrix_chars[j];
      if (ch.length < 1 || ch.length > 4) internal_error("needle character length outside 1 to 4");
      const std::size_t last = ch.length - 1;
      // The last byte first: the earlier ones are compared only where some lane already passed.
      V own = Ops::and_(start, Ops::eq(y[last], Ops::splat(ch.own[last])));
      V variant = Ops::and_(start, Ops::eq(y[last], Ops::splat(ch.variant[last])));
      if (last > 0) {
        if (Ops::any(own))
          for (std::size_t t = 0; t < last; ++t) own = Ops::and_(own, Ops::eq(y[t], Ops::splat(ch.own[t])));
        if (Ops::any(variant))
          for (std::size_t t = 0; t < last; ++t)
            variant = Ops::and_(variant, Ops::eq(y[t], Ops::splat(ch.variant[t])));
      }
      V matched = Ops::or_(own, variant);

      V diag = Ops::template shift_in<1>(Ops::load(H[j * stride + i]), above);
      V d = Ops::select(matched, Ops::adds(diag, B), diag);
      d = Ops::subs(d, w.mismatch);
      d = Ops::select(own, Ops::adds(d, w.matching_case), d);
      V u = Ops::subs(Ops::subs(above, w.gap_extend), Ops::and_(above_mask, w.gap_surcharge));
      V v = Ops::and_(Ops::max(d, u), start);
      V ext = matched;

      const V left = Ops::load(H[(j + 1) * stride + i]);
      const V left_ext = Ops::load(carry[j + 1]);
      auto step = [&]<int S, int Idx>(std::integral_constant<int, S>, std::integral_constant<int, Idx>) {
        V src = Ops::template shift_in<S>(left, v);
        V src_ext = Ops::template shift_in<S>(left_ext, ext);
        V surcharge = Ops::and_(Ops::and_(src_ext, starts[Idx]), w.gap_surcharge);
        v = Ops::max(v, Ops::subs(src, Ops::adds(step_cost[Idx], surcharge)));
        ext = Ops::or_(ext, Ops::and_not(src_ext, starts[Idx]));
      };
      step(std::integral_constant<int, 1>{}, std::integral_constant<int, 0>{});
      step(std::integral_constant<int, 2>{}, std::integral_constant<int, 1>{});
      step(std::integral_constant<int, 4>{}, std::integral_constant<int, 2>{});
      if constexpr (L == 16) step(std::integral_constant<int, 8>{}, std::integral_constant<int, 3>{});

      Ops::store(H[(j + 1) * stride + i + 1], v);
      Ops::store(Mx[(j + 1) * stride + i + 1], matched);
      Ops::store(carry[j + 1], ext);
      above = v;
      above_mask = matched;
    }
    best = Ops::max(best, above);
    for (int s = 0; s < 4; ++s) {
      prev_cost[s] = cost[s];
      prev_starts[s] = starts[s];
    }
  }
  return Ops::hmax(best);
}

}  // namespace quarn_search::neo_plinket
