// Byte-compare masks of the prefilters, on top of the 16-byte vector layer.
//
// A compare of 16 (or 32) haystack bytes becomes an integer with one bit per byte, bit j for byte j. The
// lowest lane is the count of trailing zeros, the highest 31 minus the count of leading zeros, and the lanes
// after lane p are everything above bit p. Lanes past the haystack's end are always masked off by the
// callers, so the zero fill of a tail read never matches, not even a needle byte 0x00.
//
// Stateless; thread-safe.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "common/simd/backends.h"
#include "common/simd/block.h"
#include "quarn/core/fuzzy/kinds.h"

namespace quarn_search::neo_plinket::lanes {

inline constexpr std::uint32_t kAll16 = 0xFFFFu;

// Lanes 0 .. r-1 (r up to 32).
inline constexpr std::uint32_t below(std::size_t r) {
  return r >= 32 ? 0xFFFFFFFFu : (std::uint32_t{1} << r) - 1u;
}
// The lanes of `m` strictly above lane p (p up to 31).
inline constexpr std::uint32_t above(std::uint32_t m, unsigned p) {
  return m & ~((std::uint32_t{2} << p) - 1u);
}
inline constexpr unsigned lowest(std::uint32_t m) { return static_cast<unsigned>(std::countr_zero(m)); }
inline constexpr unsigned highest(std::uint32_t m) { return 31u - static_cast<unsigned>(std::countl_zero(m)); }

// Byte operations of one backend family.
template <typename Backend>
struct ByteOps {
  using Ops = typename Backend::template Ops<std::uint8_t>;
  using V = typename Ops::V;

  // 16 haystack bytes from `pos`; bytes at or past `len` read as 0 and are never touched in memory.
  static V load16(const std::uint8_t* hay, std::size_t len, std::size_t pos) {
    return common::simd::load_bytes_bounded<Ops>(hay, len, pos);
  }
  static std::uint32_t eq_mask(V block, std::uint8_t b) { return Ops::mask_bits(Ops::eq(block, Ops::splat(b))); }
  // Bytes equal to either member of a needle byte's pair (16 copies of each in the table entry).
  static std::uint32_t pair_mask(V block, const PairEntry& e) {
    return Ops::mask_bits(Ops::or_(Ops::eq(block, Ops::load(e.own)), Ops::eq(block, Ops::load(e.variant))));
  }
  // The same from a 32-copy entry of the wide table (its first 16 copies serve either half of a block).
  static std::uint32_t wide_pair_mask(V lo, V hi, const WidePairEntry& e) {
    V own = Ops::load_bytes(e.own.bytes);
    V var = Ops::load_bytes(e.variant.bytes);
    std::uint32_t m_lo = Ops::mask_bits(Ops::or_(Ops::eq(lo, own), Ops::eq(lo, var)));
    std::uint32_t m_hi = Ops::mask_bits(Ops::or_(Ops::eq(hi, own), Ops::eq(hi, var)));
    return m_lo | (m_hi << 16);
  }
};

}  // namespace quarn_search::neo_plinket::lanes
