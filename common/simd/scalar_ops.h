// Scalar backend of the 16-byte vector layer: every operation written lane by lane in plain C++.
//
// It is the reference the SSE and NEON backends are tested against (and a fallback for a platform without the vector
// unit). Kernels are templates over the ops, so instantiating a kernel with ScalarOps gives an independent
// computation of the same values.
//
// Thread safety: stateless.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/simd/block.h"

namespace common::simd {

// Nearly every operation is a lambda from lane index to lane value, run by map. Comparisons return
// masks whose lanes are kMax or 0, and select, any and mask_bits take such masks.
template <typename Lane>
struct ScalarOps {
  static constexpr std::size_t kLanes = 16 / sizeof(Lane);
  // ~ works on a promoted int, so the cast is needed to get back to all ones in the lane's width.
  static constexpr Lane kMax = static_cast<Lane>(~Lane{0});
  using LaneType = Lane;
  struct V {
    // The initialiser zeroes the lanes, which zero() relies on.
    std::array<Lane, kLanes> l{};
  };

  template <typename F>
  static V map(F f) noexcept {
    V r;
    for (std::size_t i = 0; i < kLanes; ++i) r.l[i] = f(i);
    return r;
  }
  static Lane bool_lane(bool b) noexcept { return b ? kMax : Lane{0}; }

  static V zero() noexcept { return V{}; }
  static V ones() noexcept { return splat(kMax); }
  static V splat(Lane x) noexcept { return map([&](std::size_t) { return x; }); }
  static V load(const Block16& b) noexcept { return map([&](std::size_t i) { return block_lane<Lane>(b, i); }); }
  static void store(Block16& b, V v) noexcept {
    for (std::size_t i = 0; i < kLanes; ++i) std::memcpy(b.bytes + i * sizeof(Lane), &v.l[i], sizeof(Lane));
  }
  // Reads one byte per lane, so 16 bytes for uint8_t but only 8 for uint16_t, each widened with
  // zeros.
  static V load_bytes(const std::uint8_t* p) noexcept { return map([&](std::size_t i) { return Lane{p[i]}; }); }
  static V adds(V a, V b) noexcept {
    return map([&](std::size_t i) {
      // Adding in unsigned leaves room for the carry: for byte lanes 250 + 10 is 260, which is
      // then capped at 255.
      unsigned s = unsigned{a.l[i]} + unsigned{b.l[i]};
      return static_cast<Lane>(s > kMax ? kMax : s);
    });
  }
  static V subs(V a, V b) noexcept {
    // Comparing first clamps the result at 0 where the difference would be negative.
    return map([&](std::size_t i) { return static_cast<Lane>(a.l[i] > b.l[i] ? a.l[i] - b.l[i] : 0); });
  }
  static V max(V a, V b) noexcept { return map([&](std::size_t i) { return std::max(a.l[i], b.l[i]); }); }
  static V min(V a, V b) noexcept { return map([&](std::size_t i) { return std::min(a.l[i], b.l[i]); }); }
  static V eq(V a, V b) noexcept { return map([&](std::size_t i) { return bool_lane(a.l[i] == b.l[i]); }); }
  static V and_(V a, V b) noexcept { return map([&](std::size_t i) { return static_cast<Lane>(a.l[i] & b.l[i]); }); }
  static V or_(V a, V b) noexcept { return map([&](std::size_t i) { return static_cast<Lane>(a.l[i] | b.l[i]); }); }
  static V and_not(V a, V b) noexcept {
    return map([&](std::size_t i) { return static_cast<Lane>(a.l[i] & ~b.l[i]); });
  }
  static V select(V mask, V if_set, V if_clear) noexcept {
    // Tests the whole lane for non-zero, which matches a bitwise select only while mask lanes are
    // all ones or all zeros.
    return map([&](std::size_t i) { return mask.l[i] != 0 ? if_set.l[i] : if_clear.l[i]; });
  }
  static bool any(V mask) noexcept {
    return std::any_of(mask.l.begin(), mask.l.end(), [](Lane x) { return x != 0; });
  }
  // A count at or above kLanes sets every lane, and 0 sets none.
  static V lanes_below(std::size_t count) noexcept { return map([&](std::size_t i) { return bool_lane(i < count); }); }
  template <int K>
  static V shift_in(V prev, V cur) noexcept {
    static_assert(K > 0 && static_cast<std::size_t>(K) <= kLanes);
    // With 8 lanes and K = 2, lanes 0 and 1 come from prev's lanes 6 and 7, and lane 2 is cur's
    // lane 0. With K = kLanes the result is prev unchanged.
    return map([&](std::size_t i) { return i < std::size_t{K} ? prev.l[kLanes - K + i] : cur.l[i - K]; });
  }
  static V in_range(V v, Lane lo, Lane hi) noexcept {
    return map([&](std::size_t i) { return bool_lane(v.l[i] >= lo && v.l[i] <= hi); });
  }
  static Lane hmax(V v) noexcept { return *std::max_element(v.l.begin(), v.l.end()); }
  // Lane i sets bit i, so the lowest set bit is the first matching lane.
  static std::uint32_t mask_bits(V mask) noexcept {
    std::uint32_t m = 0;
    for (std::size_t i = 0; i < kLanes; ++i)
      if (mask.l[i] != 0) m |= 1u << i;
    return m;
  }
  static Lane lane(V v, std::size_t i) noexcept { return v.l[i]; }
  static V lookup16(V table, V index) noexcept
    requires(sizeof(Lane) == 1)
  {
    // The mask keeps the index inside the 16-entry table: an index of 17 reads entry 1.
    return map([&](std::size_t i) { return table.l[index.l[i] & 15]; });
  }
  template <int N>
  static V shift_right(V v) noexcept {
    static_assert(N > 0 && static_cast<std::size_t>(N) < 8 * sizeof(Lane));
    // Lanes are unsigned, so zeros enter from the top.
    return map([&](std::size_t i) { return static_cast<Lane>(v.l[i] >> N); });
  }
  // Returns the lowest matching lane when several match, and -1 when there is none.
  static int first_lane_equal(V v, Lane x) noexcept {
    for (std::size_t i = 0; i < kLanes; ++i)
      if (v.l[i] == x) return static_cast<int>(i);
    return -1;
  }
};

}  // namespace common::simd
