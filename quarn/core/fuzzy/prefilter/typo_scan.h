// The two scans of the typo prefilters, written once over a unit source (bytes or characters).
//
// Level t is how far through the needle a reading of the haystack gets with at most t units left out.
//
// shared_position_scan: all levels advance together at each haystack position where any of them finds its
// next unit, and after every advance level t is raised to level t-1 + 1 when that is further. That is the
// exact rule: a haystack passes iff at least n - k needle units occur in it in order. It decides the byte
// budgets 1 and 2 (levels in locals) and, for needles of more than 64 units, the general byte and character
// budgets (levels in the kind's typo scratch); the general budgets are otherwise decided by the bit-parallel
// LCS of typo_lcs.h, which gives the same answers. It is also the reference the LCS form is tested against.
//
// per_level_scan: the fixed-budget character form. Each level keeps its own allowed lanes in the block,
// advances at most once per step, and is raised from the level below only at the start of a step. It passes
// a subset of what the exact rule passes (a level that ran ahead is never replaced by a candidate with a
// smaller index at an earlier position); when it passes, `first` and `end` are those of the exact rule.
//
// end_search: one past the last occurrence of any of the needle's last k + 1 units, looking at groups of 16
// starts counted back from the haystack's end.
//
// None of these allocate; they run on the caller's thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "quarn/core/fuzzy/kinds.h"
#include "quarn/core/fuzzy/prefilter/candidate_window.h"
#include "quarn/core/fuzzy/prefilter/lane_masks.h"

namespace quarn_search::neo_plinket {

template <typename Source>
std::uint64_t end_search(Source& src, std::size_t len, std::size_t k) {
  const std::size_t n = src.count();
  const std::size_t lo = n - 1 - k;
  std::size_t e = len;
  for (;;) {
    const std::size_t w = e >= 16 ? e - 16 : 0;
    src.begin_block(w);
    std::uint64_t best = 0;
    bool found = false;
    for (std::size_t i = lo; i < n; ++i) {
      const std::uint32_t m = src.mask(i);
      if (m == 0) continue;
      best = std::max<std::uint64_t>(best, w + lanes::highest(m) + src.length(i));
      found = true;
    }
    if (found) return best;
    if (e < 17) return len;
    e = w;
  }
}

// `levels` holds k + 1 zeroed records. Requires n > k and len >= 1.
template <typename Source, std::size_t FixedK = 0>
std::optional<CandidateWindow> shared_position_scan(Source& src, std::size_t len, TypoState* levels,
                                                    std::size_t runtime_k) {
  const std::size_t k = FixedK != 0 ? FixedK : runtime_k;
  const std::size_t n = src.count();
  std::uint64_t first = std::numeric_limits<std::uint64_t>::max();
  for (std::size_t o = 0; o < len; o += 16) {
    src.begin_block(o);
    for (std::size_t t = 0; t <= k; ++t) levels[t].block_mask = src.mask(levels[t].needle_pos);
    std::uint32_t allowed = lanes::kAll16;
    for (;;) {
      for (std::size_t t = 1; t <= k; ++t) {
        const std::uint64_t v = levels[t - 1].needle_pos + 1;
        if (v > levels[t].needle_pos) {
          if (v == n) goto accepted;
          levels[t].needle_pos = v;
          levels[t].block_mask = src.mask(v);
        }
      }
      std::uint64_t any = 0;
      for (std::size_t t = 0; t <= k; ++t) any |= levels[t].block_mask;
      const std::uint32_t hits = static_cast<std::uint32_t>(any) & allowed;
      if (hits == 0) break;
      const unsigned p = lanes::lowest(hits);
      first = std::min<std::uint64_t>(first, o + p);
      const std::uint64_t bit = std::uint64_t{1} << p;
      for (std::size_t t = 0; t <= k; ++t) {
        if ((levels[t].block_mask & bit) == 0) continue;
        if (++levels[t].needle_pos == n) goto accepted;
        levels[t].block_mask = src.mask(levels[t].needle_pos);
      }
      allowed = lanes::above(allowed, p);
    }
  }
  return std::nullopt;
accepted:
  return CandidateWindow{first, end_search(src, len, k)};
}

// The fixed-budget order of work with K + 1 levels in locals. Requires n > K and len >= 1.
template <std::size_t K, typename Source>
std::optional<CandidateWindow> per_level_scan(Source& src, std::size_t len) {
  const std::size_t n = src.count();
  std::array<std::uint64_t, K + 1> next{};
  std::array<std::uint32_t, K + 1> mask{};
  std::array<std::uint32_t, K + 1> allowed{};
  for (std::size_t t = 0; t <= K; ++t) next[t] = t;
  std::uint64_t first = std::numeric_limits<std::uint64_t>::max();
  for (std::size_t o = 0; o < len; o += 16) {
    src.begin_block(o);
    for (std::size_t t = 0; t <= K; ++t) {
      mask[t] = src.mask(next[t]);
      allowed[t] = lanes::kAll16;
    }
    for (;;) {
      for (std::size_t t = 0; t < K; ++t) {
        const std::uint64_t q = next[t] + 1;
        if (q > next[t + 1]) {
          if (q == n) goto accepted;
          next[t + 1] = q;
          allowed[t + 1] = allowed[t];
          mask[t + 1] = src.mask(q);
        } else if (q == next[t + 1]) {
          allowed[t + 1] = std::max(allowed[t], allowed[t + 1]);
        }
      }
      bool advanced = false;
      for (std::size_t t = 0; t <= K; ++t) {
        const std::uint32_t h = mask[t] & allowed[t];
        if (h == 0) continue;
        const unsigned p = lanes::lowest(h);
        first = std::min<std::uint64_t>(first, o + p);
        allowed[t] = lanes::above(allowed[t], p);
        if (++next[t] == n) goto accepted;
        mask[t] = src.mask(next[t]);
        advanced = true;
      }
      if (!advanced) break;
    }
  }
  return std::nullopt;
accepted:
  return CandidateWindow{first, end_search(src, len, K)};
}

}  // namespace quarn_search::neo_plinket
