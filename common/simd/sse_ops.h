// SSE4.1 backend of the 16-byte vector layer: 16 lanes of uint8_t or 8 lanes of uint16_t.
//
// The lane count is part of what the matcher kernels compute (their gap scan restarts at every vector), so a
// vector here is always exactly 16 bytes; wider registers are never used to hold one of these.
// Every operation matches ScalarOps lane for lane; tests/simd_ops_test.cpp checks that.
//
// Thread safety: stateless.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "common/simd/block.h"

namespace common::simd {

template <typename Lane>
struct SseOps;

// Members common to both lane types, written once over the lane-typed primitives of Derived.
template <typename Lane, typename Derived>
struct SseCommon {
  using V = __m128i;
  using LaneType = Lane;
  static constexpr std::size_t kLanes = 16 / sizeof(Lane);

  static V zero() noexcept { return _mm_setzero_si128(); }
  static V ones() noexcept { return _mm_set1_epi32(-1); }
  static V load(const Block16& b) noexcept { return _mm_load_si128(reinterpret_cast<const __m128i*>(b.bytes)); }
  static void store(Block16& b, V v) noexcept { _mm_store_si128(reinterpret_cast<__m128i*>(b.bytes), v); }
  static V and_(V a, V b) noexcept { return _mm_and_si128(a, b); }
  static V or_(V a, V b) noexcept { return _mm_or_si128(a, b); }
  // a and not b.
  static V and_not(V a, V b) noexcept { return _mm_andnot_si128(b, a); }
  // Lanes of `mask` are all ones or all zeros.
  static V select(V mask, V if_set, V if_clear) noexcept { return _mm_blendv_epi8(if_clear, if_set, mask); }
  static bool any(V mask) noexcept { return !_mm_testz_si128(mask, mask); }
  // Lanes below `count` all ones, the rest zero.
  static V lanes_below(std::size_t count) noexcept {
    if (count >= kLanes) return ones();
    return _mm_loadu_si128(
        reinterpret_cast<const __m128i*>(detail::kPrefixMaskTable + 16 - count * sizeof(Lane)));
  }
  // Lane k < K takes lane kLanes - K + k of `prev`; lane k >= K takes lane k - K of `cur`.
  template <int K>
  static V shift_in(V prev, V cur) noexcept {
    static_assert(K > 0 && static_cast<std::size_t>(K) <= kLanes);
    if constexpr (static_cast<std::size_t>(K) == kLanes) {
      return prev;
    } else {
      return _mm_alignr_epi8(cur, prev, 16 - K * static_cast<int>(sizeof(Lane)));
    }
  }
  static V in_range(V v, Lane lo, Lane hi) noexcept {
    return Derived::eq(Derived::max(Derived::min(v, Derived::splat(hi)), Derived::splat(lo)), v);
  }
  static Lane lane(V v, std::size_t i) noexcept {
    Block16 b;
    store(b, v);
    return block_lane<Lane>(b, i);
  }
  // Lowest lane equal to x, or -1.
  static int first_lane_equal(V v, Lane x) noexcept {
    std::uint32_t m = Derived::mask_bits(Derived::eq(v, Derived::splat(x)));
    return m == 0 ? -1 : __builtin_ctz(m);
  }
};

template <>
struct SseOps<std::uint8_t> : SseCommon<std::uint8_t, SseOps<std::uint8_t>> {
  static V splat(std::uint8_t x) noexcept { return _mm_set1_epi8(static_cast<char>(x)); }
  // Reads exactly 16 bytes.
  static V load_bytes(const std::uint8_t* p) noexcept { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static V adds(V a, V b) noexcept { return _mm_adds_epu8(a, b); }
  static V subs(V a, V b) noexcept { return _mm_subs_epu8(a, b); }
  static V max(V a, V b) noexcept { return _mm_max_epu8(a, b); }
  static V min(V a, V b) noexcept { return _mm_min_epu8(a, b); }
  static V eq(V a, V b) noexcept { return _mm_cmpeq_epi8(a, b); }
  static std::uint32_t mask_bits(V mask) noexcept { return static_cast<std::uint32_t>(_mm_movemask_epi8(mask)); }
  static std::uint8_t hmax(V v) noexcept {
    v = _mm_max_epu8(v, _mm_srli_si128(v, 8));
    v = _mm_max_epu8(v, _mm_srli_si128(v, 4));
    v = _mm_max_epu8(v, _mm_srli_si128(v, 2));
    v = _mm_max_epu8(v, _mm_srli_si128(v, 1));
    return static_cast<std::uint8_t>(_mm_cvtsi128_si32(v) & 0xFF);
  }
  // Byte shuffle: lane i is lane index[i] of `table`; index lanes are below 16.
  static V lookup16(V table, V index) noexcept { return _mm_shuffle_epi8(table, index); }
  // Each lane shifted right by N bits, zeros in.
  template <int N>
  static V shift_right(V v) noexcept {
    static_assert(N > 0 && N < 8);
    return _mm_and_si128(_mm_srli_epi16(v, N), splat(static_cast<std::uint8_t>(0xFF >> N)));
  }
};

template <>
struct SseOps<std::uint16_t> : SseCommon<std::uint16_t, SseOps<std::uint16_t>> {
  static V splat(std::uint16_t x) noexcept { return _mm_set1_epi16(static_cast<short>(x)); }
  // Reads exactly 8 bytes and widens each to one lane.
  static V load_bytes(const std::uint8_t* p) noexcept {
    return _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
  }
  static V adds(V a, V b) noexcept { return _mm_adds_epu16(a, b); }
  static V subs(V a, V b) noexcept { return _mm_subs_epu16(a, b); }
  static V max(V a, V b) noexcept { return _mm_max_epu16(a, b); }
  static V min(V a, V b) noexcept { return _mm_min_epu16(a, b); }
  static V eq(V a, V b) noexcept { return _mm_cmpeq_epi16(a, b); }
  static std::uint32_t mask_bits(V mask) noexcept {
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(mask, _mm_setzero_si128())));
  }
  static std::uint16_t hmax(V v) noexcept {
    v = _mm_max_epu16(v, _mm_srli_si128(v, 8));
    v = _mm_max_epu16(v, _mm_srli_si128(v, 4));
    v = _mm_max_epu16(v, _mm_srli_si128(v, 2));
    return static_cast<std::uint16_t>(_mm_cvtsi128_si32(v) & 0xFFFF);
  }
  template <int N>
  static V shift_right(V v) noexcept {
    static_assert(N > 0 && N < 16);
    return _mm_srli_epi16(v, N);
  }
};

}  // namespace common::simd
