// NEON (AArch64) backend of the 16-byte vector layer: 16 lanes of uint8_t or 8 lanes of uint16_t.
//
// Same contract as SseOps, operation by operation; tests/simd_ops_test.cpp checks it against ScalarOps
// (scripts/test runs that test cross-built for AArch64 under qemu-user).
//
// Thread safety: stateless.
#pragma once

#include <arm_neon.h>

#include <cstddef>
#include <cstdint>

#include "common/simd/block.h"

namespace common::simd {

// Left undefined, so a lane type other than the two specialised below fails to compile.
template <typename Lane>
struct NeonOps;

template <>
struct NeonOps<std::uint8_t> {
  using V = uint8x16_t;
  using LaneType = std::uint8_t;
  static constexpr std::size_t kLanes = 16;

  static V zero() noexcept { return vdupq_n_u8(0); }
  static V ones() noexcept { return vdupq_n_u8(0xFF); }
  static V splat(std::uint8_t x) noexcept { return vdupq_n_u8(x); }
  static V load(const Block16& b) noexcept { return vld1q_u8(b.bytes); }
  static void store(Block16& b, V v) noexcept { vst1q_u8(b.bytes, v); }
  // Reads exactly 16 bytes.
  static V load_bytes(const std::uint8_t* p) noexcept { return vld1q_u8(p); }
  static V and_(V a, V b) noexcept { return vandq_u8(a, b); }
  static V or_(V a, V b) noexcept { return vorrq_u8(a, b); }
  // Computes a & ~b: the second operand names the bits to clear, so the order matters.
  static V and_not(V a, V b) noexcept { return vbicq_u8(a, b); }
  // Chooses bit by bit, not lane by lane, so each mask lane must be all ones or all zeros, as the
  // comparisons produce.
  static V select(V mask, V if_set, V if_clear) noexcept { return vbslq_u8(mask, if_set, if_clear); }
  static bool any(V mask) noexcept { return vmaxvq_u8(mask) != 0; }
  // A count of 3 loads from table offset 13, which gives three 0xFF bytes and then 13 zeros. The
  // early return keeps the offset from going below zero for larger counts.
  static V lanes_below(std::size_t count) noexcept {
    if (count >= kLanes) return ones();
    return vld1q_u8(detail::kPrefixMaskTable + 16 - count);
  }
  // Moves cur up by K lanes and fills the gap with the last K lanes of prev. With K = 1, lane 0 is
  // prev's lane 15 and lane 1 is cur's lane 0.
  template <int K>
  static V shift_in(V prev, V cur) noexcept {
    static_assert(K > 0 && static_cast<std::size_t>(K) <= kLanes);
    if constexpr (static_cast<std::size_t>(K) == kLanes) {
      return prev;
    } else {
      return vextq_u8(prev, cur, 16 - K);
    }
  }
  // Addition and subtraction saturate instead of wrapping: 250 + 10 gives 255, and 5 - 9 gives 0.
  static V adds(V a, V b) noexcept { return vqaddq_u8(a, b); }
  static V subs(V a, V b) noexcept { return vqsubq_u8(a, b); }
  static V max(V a, V b) noexcept { return vmaxq_u8(a, b); }
  static V min(V a, V b) noexcept { return vminq_u8(a, b); }
  static V eq(V a, V b) noexcept { return vceqq_u8(a, b); }
  // Both bounds are inclusive.
  static V in_range(V v, std::uint8_t lo, std::uint8_t hi) noexcept {
    return vandq_u8(vcgeq_u8(v, splat(lo)), vcleq_u8(v, splat(hi)));
  }
  // One bit per lane, lane 0 lowest (the SSE movemask).
  static std::uint32_t mask_bits(V mask) noexcept {
    // Each set lane keeps one bit of its own, so summing a half is the same as OR-ing it and
    // cannot exceed 255. Lanes 0 and 9 give 1 in the low half and 2 in the high half, hence 1 + (2
    // << 8) = 513. The mask lanes must be all ones or all zeros.
    static constexpr std::uint8_t kWeights[16] = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
    const uint8x16_t bits = vandq_u8(mask, vld1q_u8(kWeights));
    return std::uint32_t{vaddv_u8(vget_low_u8(bits))} | (std::uint32_t{vaddv_u8(vget_high_u8(bits))} << 8);
  }
  static std::uint8_t hmax(V v) noexcept { return vmaxvq_u8(v); }
  // Goes through memory because the lane-extract intrinsics need an index known at compile time.
  static std::uint8_t lane(V v, std::size_t i) noexcept {
    Block16 b;
    store(b, v);
    return b.bytes[i];
  }
  static int first_lane_equal(V v, std::uint8_t x) noexcept {
    std::uint32_t m = mask_bits(eq(v, splat(x)));
    // Zero is handled first because __builtin_ctz is undefined for it.
    return m == 0 ? -1 : __builtin_ctz(m);
  }
  // Byte shuffle: lane i is lane index[i] of `table`; index lanes are below 16.
  static V lookup16(V table, V index) noexcept { return vqtbl1q_u8(table, index); }
  // The shift count must be a constant for the intrinsic. Bits do not cross from one lane into the
  // next.
  template <int N>
  static V shift_right(V v) noexcept {
    static_assert(N > 0 && N < 8);
    return vshrq_n_u8(v, N);
  }
};

template <>
struct NeonOps<std::uint16_t> {
  using V = uint16x8_t;
  using LaneType = std::uint16_t;
  static constexpr std::size_t kLanes = 8;

  static V zero() noexcept { return vdupq_n_u16(0); }
  static V ones() noexcept { return vdupq_n_u16(0xFFFF); }
  static V splat(std::uint16_t x) noexcept { return vdupq_n_u16(x); }
  // Only reinterprets the 16 bytes, so a lane has the value that block_lane reads from the same
  // block.
  static V load(const Block16& b) noexcept { return vreinterpretq_u16_u8(vld1q_u8(b.bytes)); }
  static void store(Block16& b, V v) noexcept { vst1q_u8(b.bytes, vreinterpretq_u8_u16(v)); }
  // Reads exactly 8 bytes and widens each to one lane.
  static V load_bytes(const std::uint8_t* p) noexcept { return vmovl_u8(vld1_u8(p)); }
  static V and_(V a, V b) noexcept { return vandq_u16(a, b); }
  static V or_(V a, V b) noexcept { return vorrq_u16(a, b); }
  static V and_not(V a, V b) noexcept { return vbicq_u16(a, b); }
  static V select(V mask, V if_set, V if_clear) noexcept { return vbslq_u16(mask, if_set, if_clear); }
  static bool any(V mask) noexcept { return vmaxvq_u16(mask) != 0; }
  static V lanes_below(std::size_t count) noexcept {
    if (count >= kLanes) return ones();
    // The table is in bytes and a lane takes two: a count of 3 loads from offset 10, giving six
    // 0xFF bytes, which are three full lanes.
    return vreinterpretq_u16_u8(vld1q_u8(detail::kPrefixMaskTable + 16 - count * 2));
  }
  template <int K>
  static V shift_in(V prev, V cur) noexcept {
    static_assert(K > 0 && static_cast<std::size_t>(K) <= kLanes);
    if constexpr (static_cast<std::size_t>(K) == kLanes) {
      return prev;
    } else {
      // With K = 2 the window starts at lane 6: lanes 6 and 7 of prev, then lanes 0 to 5 of cur.
      return vextq_u16(prev, cur, 8 - K);
    }
  }
  static V adds(V a, V b) noexcept { return vqaddq_u16(a, b); }
  static V subs(V a, V b) noexcept { return vqsubq_u16(a, b); }
  static V max(V a, V b) noexcept { return vmaxq_u16(a, b); }
  static V min(V a, V b) noexcept { return vminq_u16(a, b); }
  static V eq(V a, V b) noexcept { return vceqq_u16(a, b); }
  static V in_range(V v, std::uint16_t lo, std::uint16_t hi) noexcept {
    return vandq_u16(vcgeq_u16(v, splat(lo)), vcleq_u16(v, splat(hi)));
  }
  // Yields one bit per 16-bit lane, so only bits 0 to 7 can be set and a bit position is directly
  // a lane index. The weights add up to 255 at most.
  static std::uint32_t mask_bits(V mask) noexcept {
    static constexpr std::uint16_t kWeights[8] = {1, 2, 4, 8, 16, 32, 64, 128};
    return vaddvq_u16(vandq_u16(mask, vld1q_u16(kWeights)));
  }
  static std::uint16_t hmax(V v) noexcept { return vmaxvq_u16(v); }
  static std::uint16_t lane(V v, std::size_t i) noexcept {
    Block16 b;
    store(b, v);
    return block_lane<std::uint16_t>(b, i);
  }
  static int first_lane_equal(V v, std::uint16_t x) noexcept {
    std::uint32_t m = mask_bits(eq(v, splat(x)));
    return m == 0 ? -1 : __builtin_ctz(m);
  }
  template <int N>
  static V shift_right(V v) noexcept {
    static_assert(N > 0 && N < 16);
    return vshrq_n_u16(v, N);
  }
};

}  // namespace common::simd
