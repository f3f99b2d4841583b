#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "platform/random/random.h"

namespace {

// Every byte of a long span is written (a fill that stopped after a short read would leave the tail as it
// was), two fills differ, and an empty span is no error.
TEST(Random, FillsEveryByteAndDiffers) {
  std::vector<std::uint8_t> a(1 << 20, 0), b(1 << 20, 0);
  ASSERT_TRUE(platform::random::fill(a).has_value());
  ASSERT_TRUE(platform::random::fill(b).has_value());
  EXPECT_NE(a, b);
  // A zero run of 64 bytes in a random MiB is all but impossible; it would mean a part was not filled.
  const std::array<std::uint8_t, 64> zeros{};
  EXPECT_EQ(std::search(a.begin(), a.end(), zeros.begin(), zeros.end()), a.end());
  EXPECT_TRUE(platform::random::fill({}).has_value());
}

}  // namespace
