// What the byte-rule and character-rule score matrices share: the weights as lane vectors, the position
// bonus of a column, cell addressing, and the lane-type helpers the traceback and end column use.
//
// Layout (owned by ScoreMatrixRecord): cell (r, c) at r * stride + c, one 16-byte vector per cell. Row r >= 1
// holds needle row r - 1; column c >= 1 holds region bytes (c - 1) * L .. c * L - 1. Row 0 and column 0 are
// zero from construction and never written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "common/simd/backends.h"
#include "quarn/core/fuzzy/kinds.h"

namespace quarn_search::neo_plinket {

template <LaneWidth W>
using LaneOf = std::conditional_t<W == LaneWidth::U8, std::uint8_t, std::uint16_t>;

// Weights entered into lanes. 8-bit lanes see each weight through its low 8 bits; the lane-width rule only
// gives 8-bit lanes to kinds whose weights fit.
template <typename Ops>
struct LaneWeights {
  using V = typename Ops::V;
  using Lane = typename Ops::LaneType;
  V gap_extend;      // G
  V gap_surcharge;   // O = gap open -s gap extend
  V match_base;      // MM = match + mismatch, capped at 65535
  V mismatch;        // X
  V matching_case;   // MC
  V capitalization;  // CAP
  V delimiter;       // DEL
  V prefix_lane0;    // prefix bonus in lane 0, zero elsewhere
  V step_cost[4];    // G, 2G, 4G, 8G by saturating doubling

  explicit LaneWeights(const ScoringWeights& w) {
    auto lane = [](std::uint32_t v) { return Ops::splat(static_cast<Lane>(v)); };
    std::uint32_t surcharge = w.gap_open_penalty > w.gap_extend_penalty ? w.gap_open_penalty - w.gap_extend_penalty : 0;
    std::uint32_t base = std::uint32_t{w.match_score} + w.mismatch_penalty;
    if (base > 65535) base = 65535;
    gap_extend = lane(w.gap_extend_penalty);
    gap_surcharge = lane(surcharge);
    match_base = lane(base);
    mismatch = lane(w.mismatch_penalty);
    matching_case = lane(w.matching_case_bonus);
    capitalization = lane(w.capitalization_bonus);
    delimiter = lane(w.delimiter_bonus);
    prefix_lane0 = Ops::and_(Ops::lanes_below(1), lane(w.prefix_bonus));
    step_cost[0] = gap_extend;
    for (int s = 1; s < 4; ++s) step_cost[s] = Ops::adds(step_cost[s - 1], step_cost[s - 1]);
  }
};

// Byte classes of one column and the bonus vector B shared by all rows of it. The byte before region byte 0
// counts as neither lowercase nor a delimiter: the haystack before the region is never looked at.
template <typename Ops>
struct ColumnBonus {
  using V = typename Ops::V;
  V lower = Ops::zero();
  V delimiter = Ops::zero();

  // Returns B for this column and keeps its classes for the next one.
  V next(V bytes, const LaneWeights<Ops>& w, bool first_column_with_prefix) {
    V upper = Ops::in_range(bytes, 'A', 'Z');
    V low = Ops::in_range(bytes, 'a', 'z');
    V digit = Ops::in_range(bytes, '0', '9');
    V high = Ops::in_range(bytes, 0x80, 0xFF);
    V word = Ops::or_(Ops::or_(upper, low), Ops::or_(digit, high));
    V delim = Ops::and_not(Ops::ones(), word);
    V prev_lower = Ops::template shift_in<1>(lower, low);
    V prev_delim = Ops::template shift_in<1>(delimiter, delim);
    V cap = Ops::and_(Ops::and_(upper, prev_lower), w.capitalization);
    V del = Ops::and_(Ops::and_(word, prev_delim), w.delimiter);
    V b = Ops::adds(del, cap);
    if (first_column_with_prefix) b = Ops::adds(b, w.prefix_lane0);
    b = Ops::adds(b, w.match_base);
    lower = low;
    delimiter = delim;
    return b;
  }
};

// Lane value of (row, byte position j) of a matrix; j = -1 is column 0.
template <typename Lane>
inline Lane matrix_lane(const Block16* cells, std::size_t stride, std::size_t row, std::ptrdiff_t j) {
  if (j < 0) return 0;
  constexpr std::size_t L = 16 / sizeof(Lane);
  std::size_t uj = static_cast<std::size_t>(j);
  return common::simd::block_lane<Lane>(cells[row * stride + uj / L + 1], uj % L);
}

}  // namespace quarn_search::neo_plinket
