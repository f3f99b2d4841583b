// Alignment traceback: turns a filled score matrix into the region byte positions the needle matched, highest
// first. It starts at the leftmost cell of the final row holding the maximum and walks towards the top-left,
// recording a position on every matched cell. It never rescores: the caller's score is the fill's maximum.
//
// Moves out of an unmatched cell prefer the diagonal, then left, then up (ties in that order). Diagonal and up
// moves out of unmatched cells are typos; the walk ends once their count passes the limit, keeping what it
// recorded. Character rules step left over continuation bytes for free and record every byte of a matched
// character. One template serves all entry forms and typo budgets; it reads the kind, writes only `out`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "quarn/core/fuzzy/internal_error.h"
#include "quarn/core/fuzzy/score_matrix_common.h"
#include "quarn/core/fuzzy/typo_limit.h"
#include "common/utf8/utf8.h"

namespace quarn_search::neo_plinket {

// `best` is the fill's maximum (above 0); `offset` is the region's position in the haystack and is added to
// every recorded position.
template <typename Backend, typename Lane, bool Unicode, typename Limit>
void trace_alignment(const ScoreMatrixRecord& m, const std::uint8_t* region, std::size_t len, Lane best,
                     std::uint64_t offset, Limit limit, std::vector<std::uint32_t>& out) {
  using Ops = typename Backend::template Ops<Lane>;
  constexpr std::size_t L = Ops::kLanes;
  const std::size_t rows = Unicode ? m.matrix_chars.size() : m.greedy_needle.size();
  const std::size_t stride = m.score_stride;
  const std::size_t columns = m.columns_used == 0 ? 0 : m.columns_used - 1;
  const Block16* H = m.score_matrix.data();
  const Block16* Mx = m.mask_matrix.data();

  std::ptrdiff_t j = -1;
  for (std::size_t c = 1; c <= columns; ++c) {
    int lane = Ops::first_lane_equal(Ops::load(H[rows * stride + c]), best);
    if (lane >= 0) {
      j = static_cast<std::ptrdiff_t>((c - 1) * L + static_cast<std::size_t>(lane));
      break;
    }
  }
  if (j < 0) internal_error(kMaxNotFound);
  if (offset + columns * L > std::numeric_limits<std::uint32_t>::max() + std::uint64_t{1})
    internal_error(kIndexOverflow);

  auto score = [&](std::size_t r, std::ptrdiff_t pos) { return matrix_lane<Lane>(H, stride, r, pos); };
  auto matched = [&](std::size_t r, std::ptrdiff_t pos) { return matrix_lane<Lane>(Mx, stride, r, pos) != 0; };

  std::size_t r = rows;
  Lane s = best;
  std::uint32_t typos = 0;
  while (j >= 0 && s != 0) {
    if (Unicode && static_cast<std::size_t>(j) < len && common::utf8::is_continuation(region[j])) {
      --j;
      s = score(r, j);
    } else if (matched(r, j)) {
      if constexpr (Unicode) {
        const std::uint64_t first = offset + static_cast<std::uint64_t>(j);
        for (std::uint64_t b = m.matrix_chars[r - 1].length; b-- > 0;)
          out.push_back(static_cast<std::uint32_t>(first + b));
      } else {
        out.push_back(static_cast<std::uint32_t>(offset + static_cast<std::uint64_t>(j)));
      }
      s = score(r - 1, j - 1);
      --r;
      --j;
    } else {
      Lane diag = score(r - 1, j - 1), left = score(r, j - 1), up = score(r - 1, j);
      if (diag >= left && diag >= up) {
        ++typos;
        s = diag;
        --r;
        --j;
      } else if (left >= up) {
        s = left;
        --j;
      } else {
        ++typos;
        s = up;
        --r;
      }
    }
    if (r == 0 || limit.exceeded(typos)) break;
  }
}

}  // namespace quarn_search::neo_plinket
