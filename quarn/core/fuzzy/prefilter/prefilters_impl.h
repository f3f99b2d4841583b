// The prefilters as templates over a vector backend family, so that tests can run the same code on the
// scalar reference backend. Production code calls the Native instances declared in prefilters.h.
//
// Every prefilter gets the whole haystack, after the caller's minimum-length gate, and returns nothing (no
// match) or the CandidateWindow. The typo forms pass a needle with no more units than the budget without any
// test (the whole haystack, the empty one included); otherwise an empty haystack is no match.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/simd/block.h"
#include "quarn/core/fuzzy/internal_error.h"
#include "quarn/core/fuzzy/kinds.h"
#include "quarn/core/fuzzy/prefilter/candidate_window.h"
#include "quarn/core/fuzzy/prefilter/lane_masks.h"
#include "quarn/core/fuzzy/prefilter/typo_lcs.h"
#include "quarn/core/fuzzy/prefilter/typo_scan.h"
#include "quarn/core/fuzzy/prefilter/unit_sources.h"

namespace quarn_search::neo_plinket {

inline constexpr std::string_view kEmptyPrefilterTable = "prefilter table of a fuzzy kind is empty";

// The budget the general forms read from the kind: its resolved max_typos, 0 when it has none.
inline std::size_t kind_typo_budget(const FuzzyPayload& f) {
  return f.resolved_config.has_max_typos != 0 ? f.resolved_config.max_typos : 0;
}

// Budget 0, byte rules: the needle bytes in order, 32 haystack bytes per step.
template <typename Backend>
std::optional<CandidateWindow> prefilter_ascii_with(const FuzzyPayload& f, const std::uint8_t* hay,
                                                    std::size_t len) {
  using B = lanes::ByteOps<Backend>;
  using Ops = typename B::Ops;
  const auto& pairs = f.wide_pair_vectors;
  const std::size_t n = pairs.size();
  if (n == 0) internal_error(kEmptyPrefilterTable);
  if (len == 0) return std::nullopt;

  // Both 16-byte halves of the 32-byte block at c; a short tail comes through a zeroed copy.
  auto load32 = [&](std::size_t c, typename B::V& lo, typename B::V& hi) {
    if (len - c >= 32) {
      lo = Ops::load_bytes(hay + c);
      hi = Ops::load_bytes(hay + c + 16);
    } else {
      common::simd::Block32 tail = common::simd::load_partial_copy32(hay + c, len - c);
      lo = Ops::load_bytes(tail.bytes);
      hi = Ops::load_bytes(tail.bytes + 16);
    }
  };

  std::size_t i = 0;
  std::uint64_t first = 0;
  for (std::size_t c = 0; c < len; c += 32) {
    typename B::V lo, hi;
    load32(c, lo, hi);
    const std::uint32_t valid = lanes::below(len - c);
    std::uint32_t allowed = valid;
    std::uint32_t hits;
    while ((hits = B::wide_pair_mask(lo, hi, pairs[i]) & allowed) != 0) {
      const unsigned p = lanes::lowest(hits);
      if (i == 0) first = c + p;
      if (++i < n) {
        allowed = lanes::above(allowed, p);
        continue;
      }
      // The last byte's last occurrence: in this block when it is the haystack's last one, else found by
      // whole 32-byte windows counted back from the end, the last of which is this block.
      if (len - c <= 32) {
        return CandidateWindow{first, c + lanes::highest(B::wide_pair_mask(lo, hi, pairs[n - 1]) & valid) + 1};
      }
      for (std::size_t s = len - 32;; s = s >= c + 32 ? s - 32 : c) {
        typename B::V blo, bhi;
        load32(s, blo, bhi);
        const std::uint32_t m = B::wide_pair_mask(blo, bhi, pairs[n - 1]);
        if (m != 0) return CandidateWindow{first, s + lanes::highest(m) + 1};
        if (s == c) internal_error("accepting block lost its last needle byte");
      }
    }
  }
  return std::nullopt;
}

// Budget K of 1 or 2, byte rules, exact rule, the levels in locals. (The bit-parallel LCS of the general form
// was measured here too: on path lists it is no faster than this scan with one or two levels.)
template <typename Backend, std::size_t K>
std::optional<CandidateWindow> prefilter_ascii_typos_fixed_with(const FuzzyPayload& f, const std::uint8_t* hay,
                                                                std::size_t len) {
  static_assert(K == 1 || K == 2);
  const std::size_t n = f.pair_vectors.size();
  if (n <= K) return whole_window(len);
  if (len == 0) return std::nullopt;
  ByteUnitSource<Backend> src(f.pair_vectors, hay, len);
  std::array<TypoState, K + 1> levels{};
  return shared_position_scan<ByteUnitSource<Backend>, K>(src, len, levels.data(), K);
}

// Budget k >= 1 read from the kind, byte rules, exact rule: by the bit-parallel LCS (typo_lcs.h); needles of
// more than 64 bytes by the level scan with the levels in the kind's typo scratch (sized on every call).
template <typename Backend>
std::optional<CandidateWindow> prefilter_ascii_typos_with(FuzzyPayload& f, const std::uint8_t* hay,
                                                          std::size_t len) {
  const std::size_t k = kind_typo_budget(f);
  const std::size_t n = f.pair_vectors.size();
  if (n <= k) return whole_window(len);
  if (len == 0) return std::nullopt;
  f.typo_scratch.assign(k + 1, TypoState{});
  ByteUnitSource<Backend> src(f.pair_vectors, hay, len);
  const LcsOutcome d = byte_lcs_decide(f.pair_vectors, hay, len, k);
  if (!d.handled) return shared_position_scan(src, len, f.typo_scratch.data(), k);
  if (!d.first) return std::nullopt;
  return CandidateWindow{*d.first, end_search(src, len, k)};
}

// Budget 0, character rules: the needle characters in order, 16 start positions per step.
template <typename Backend>
std::optional<CandidateWindow> prefilter_unicode_with(const FuzzyPayload& f, const std::uint8_t* hay,
                                                      std::size_t len) {
  const auto& chars = f.prefilter_chars;
  const std::size_t c = chars.size();
  if (c == 0) internal_error(kEmptyPrefilterTable);
  if (len == 0 || chars[0].length > len) return std::nullopt;
  CharUnitSource<Backend> src(chars, hay, len);

  std::size_t m = 0;
  std::uint64_t first = 0;
  std::size_t w = 0;
  std::uint32_t allowed = lanes::kAll16;
  src.begin_block(0);
  for (;;) {
    const std::uint32_t cand = src.mask(m) & allowed;
    if (cand == 0) {
      w += 16;
      if (w + chars[m].length > len) return std::nullopt;
      allowed = lanes::kAll16;
      src.begin_block(w);
      continue;
    }
    const unsigned j = lanes::lowest(cand);
    if (m == 0) first = w + j;
    if (m + 1 == c) {
      const std::size_t L = chars[m].length;
      // Every start left for the last character lies in this block: take its highest whole-form occurrence.
      if (w + 15 + L >= len) return CandidateWindow{first, w + lanes::highest(cand) + L};
      // Otherwise search back from the haystack's end in groups of 16 starts, the last group starting at w.
      // This search tests the last byte and the leading bytes apart, so a sequence mixing the two case
      // forms counts as an occurrence here.
      std::size_t s = len - L - 15;
      for (;;) {
        src.begin_block(s);
        const std::uint32_t mm = src.mixed_mask(m);
        if (mm != 0) return CandidateWindow{first, s + lanes::highest(mm) + L};
        if (s == w) return CandidateWindow{first, len};
        s = s >= w + 16 ? s - 16 : w;
      }
    }
    allowed = lanes::above(allowed, j);
    ++m;
    if (w + chars[m].length > len) return std::nullopt;
  }
}

// Budget k >= 1, character rules, exact rule: by the bit-parallel LCS (typo_lcs.h); needles of more than 64
// characters by the level scan with the levels in the kind's typo scratch (sized on every call).
template <typename Backend>
std::optional<CandidateWindow> prefilter_unicode_typos_with(FuzzyPayload& f, const std::uint8_t* hay,
                                                            std::size_t len) {
  const std::size_t k = kind_typo_budget(f);
  const std::size_t n = f.prefilter_chars.size();
  if (n <= k) return whole_window(len);
  if (len == 0) return std::nullopt;
  f.typo_scratch.assign(k + 1, TypoState{});
  CharUnitSource<Backend> src(f.prefilter_chars, hay, len);
  const LcsOutcome d = char_lcs_decide(f.prefilter_chars, hay, len, k);
  if (!d.handled) return shared_position_scan(src, len, f.typo_scratch.data(), k);
  if (!d.first) return std::nullopt;
  return CandidateWindow{*d.first, end_search(src, len, k)};
}

// Budget K of 1 or 2, character rules, the fixed-budget order of work (a subset of the exact rule).
template <typename Backend, std::size_t K>
std::optional<CandidateWindow> prefilter_unicode_typos_fixed_with(const FuzzyPayload& f, const std::uint8_t* hay,
                                                                  std::size_t len) {
  static_assert(K == 1 || K == 2);
  const std::size_t n = f.prefilter_chars.size();
  if (n <= K) return whole_window(len);
  if (len == 0) return std::nullopt;
  CharUnitSource<Backend> src(f.prefilter_chars, hay, len);
  return per_level_scan<K>(src, len);
}

}  // namespace quarn_search::neo_plinket
