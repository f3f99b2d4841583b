/*
 * Compares the build's vector backend with ScalarOps and checks that tail loads stop at the end of
 * their input. The typed test runs for each lane width, feeding the same random blocks to both
 * backends and comparing the stored bytes. The tail test places its input right before an
 * inaccessible page, where reading one byte too far faults.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <type_traits>

#include <gtest/gtest.h>

#include "common/simd/backends.h"
#include "common/testing/guarded_buffer.h"

namespace common::simd {
namespace {

// A build for a vector unit must test that unit, not the scalar code against itself.
#if defined(__SSE4_1__)
static_assert(std::is_same_v<Native, Sse>);
#elif defined(__aarch64__)
static_assert(std::is_same_v<Native, Neon>);
#endif

template <typename Lane>
class OpsAgree : public ::testing::Test {};
using LaneTypes = ::testing::Types<std::uint8_t, std::uint16_t>;
TYPED_TEST_SUITE(OpsAgree, LaneTypes);

// Random lanes biased towards the edges (0, max, equal values) where saturation and compares differ.
template <typename Lane>
Block16 random_block(std::mt19937& rng) {
  Block16 b;
  for (std::size_t i = 0; i < 16 / sizeof(Lane); ++i) {
    Lane v;
    // Zero, the maximum and a value in 0..3 each come up a fifth of the time, the full range in
    // the rest. The small range makes equal lanes common even at 16 bits.
    switch (rng() % 5) {
      case 0: v = 0; break;
      case 1: v = static_cast<Lane>(~Lane{0}); break;
      case 2: v = static_cast<Lane>(rng() % 4); break;
      default: v = static_cast<Lane>(rng()); break;
    }
    std::memcpy(b.bytes + i * sizeof(Lane), &v, sizeof(Lane));
  }
  return b;
}

template <typename Ops>
Block16 out(typename Ops::V v) {
  Block16 b;
  Ops::store(b, v);
  return b;
}

// The native backend of the build's target; the AArch64 cross build of this test checks NEON.
TYPED_TEST(OpsAgree, EveryOperationMatchesTheScalarReference) {
  using Lane = TypeParam;
  using S = typename Native::template Ops<Lane>;
  using R = ScalarOps<Lane>;
  std::mt19937 rng(1234);
  for (int round = 0; round < 2000; ++round) {
    Block16 a = random_block<Lane>(rng), b = random_block<Lane>(rng), m = random_block<Lane>(rng);
    // Masks must be all-ones or zero per lane.
    Block16 mask = out<R>(R::eq(R::load(m), R::zero()));
    // Mask lanes are set where m is zero, about one in four: the zero case plus a quarter of the
    // 0..3 case.
    auto sa = S::load(a), sb = S::load(b), sm = S::load(mask);
    auto ra = R::load(a), rb = R::load(b), rm = R::load(mask);
    EXPECT_EQ(out<S>(S::adds(sa, sb)), out<R>(R::adds(ra, rb)));
    EXPECT_EQ(out<S>(S::subs(sa, sb)), out<R>(R::subs(ra, rb)));
    EXPECT_EQ(out<S>(S::max(sa, sb)), out<R>(R::max(ra, rb)));
    EXPECT_EQ(out<S>(S::min(sa, sb)), out<R>(R::min(ra, rb)));
    EXPECT_EQ(out<S>(S::eq(sa, sb)), out<R>(R::eq(ra, rb)));
    EXPECT_EQ(out<S>(S::and_not(sa, sb)), out<R>(R::and_not(ra, rb)));
    EXPECT_EQ(out<S>(S::select(sm, sa, sb)), out<R>(R::select(rm, ra, rb)));
    EXPECT_EQ(out<S>(S::template shift_in<1>(sa, sb)), out<R>(R::template shift_in<1>(ra, rb)));
    EXPECT_EQ(out<S>(S::template shift_in<2>(sa, sb)), out<R>(R::template shift_in<2>(ra, rb)));
    EXPECT_EQ(out<S>(S::template shift_in<4>(sa, sb)), out<R>(R::template shift_in<4>(ra, rb)));
    if constexpr (sizeof(Lane) == 1) {
      EXPECT_EQ(out<S>(S::template shift_in<8>(sa, sb)), out<R>(R::template shift_in<8>(ra, rb)));
    }
    // For bytes hi can wrap below lo: 199 + 59 is stored as 2. The SSE clamp then turns every lane
    // into 199, so just the lanes equal to lo match, and both backends must agree on that.
    Lane lo = static_cast<Lane>(rng() % 200), hi = static_cast<Lane>(lo + rng() % 60);
    EXPECT_EQ(out<S>(S::in_range(sa, lo, hi)), out<R>(R::in_range(ra, lo, hi)));
    EXPECT_EQ(S::hmax(sa), R::hmax(ra));
    EXPECT_EQ(S::mask_bits(sm), R::mask_bits(rm));
    EXPECT_EQ(S::any(sm), R::any(rm));
    // Taken from a itself, so a match exists; repeated values make the lowest-lane rule matter.
    Lane probe = block_lane<Lane>(a, rng() % S::kLanes);
    EXPECT_EQ(S::first_lane_equal(sa, probe), R::first_lane_equal(ra, probe));
    std::size_t k = rng() % 20;
    EXPECT_EQ(out<S>(S::lanes_below(k)), out<R>(R::lanes_below(k)));
    EXPECT_EQ(out<S>(S::load_bytes(a.bytes)), out<R>(R::load_bytes(a.bytes)));
    EXPECT_EQ(out<S>(S::template shift_right<1>(sa)), out<R>(R::template shift_right<1>(ra)));
    EXPECT_EQ(out<S>(S::template shift_right<4>(sa)), out<R>(R::template shift_right<4>(ra)));
    EXPECT_EQ(out<S>(S::template shift_right<7>(sa)), out<R>(R::template shift_right<7>(ra)));
    if constexpr (sizeof(Lane) == 1) {
      // Keeps the indexes below 16, as lookup16 requires.
      auto index = S::and_(sb, S::splat(15));
      EXPECT_EQ(out<S>(S::lookup16(sa, index)), out<R>(R::lookup16(ra, R::and_(rb, R::splat(15)))));
    }
  }
}

using common::testing::GuardedBuffer;

TEST(TailReads, StopAtTheLastByteAndZeroTheRest) {
  GuardedBuffer g;
  // At length 0 the pointer is the guard page itself, so any read faults.
  for (std::size_t n = 0; n < 33; ++n) {
    std::uint8_t* p = g.tail(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(0xA0 + i);
    if (n < 16) {
      Block16 b = load_partial_copy16(p, n);
      for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(b.bytes[i], i < n ? 0xA0 + i : 0) << n << ":" << i;
    }
    if (n < 32) {
      Block32 b = load_partial_copy32(p, n);
      for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(b.bytes[i], i < n ? 0xA0 + i : 0) << n << ":" << i;
    }
    // At pos == n nothing is left and the lanes must all be zero. For n = 20 and pos = 10, byte
    // lanes 0 to 9 hold 0xAA to 0xB3 and the rest zero, while a plain 16-byte load would run 6
    // bytes into the guard page.
    for (std::size_t pos = 0; pos <= n; ++pos) {
      Block16 b = out<Native::Ops<std::uint8_t>>(load_bytes_bounded<Native::Ops<std::uint8_t>>(p, n, pos));
      for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(b.bytes[i], pos + i < n ? 0xA0 + pos + i : 0);
      auto w = load_bytes_bounded<Native::Ops<std::uint16_t>>(p, n, pos);
      for (std::size_t i = 0; i < 8; ++i)
        EXPECT_EQ(Native::Ops<std::uint16_t>::lane(w, i), pos + i < n ? 0xA0 + pos + i : 0);
    }
  }
}

}  // namespace
}  // namespace common::simd
