#include "quarn/core/grep/memmem.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "common/testing/guarded_buffer.h"
#include "quarn/core/grep/memmem_kernel.h"

namespace quarn_search::simd_string_utils {
namespace {

// The reference: try every start, fold only the haystack's ASCII capitals.
std::optional<std::size_t> naive(std::string_view h, std::string_view n, bool fold) {
  if (n.size() > h.size()) return std::nullopt;
  for (std::size_t s = 0; s + n.size() <= h.size(); ++s) {
    bool ok = true;
    for (std::size_t i = 0; i < n.size() && ok; ++i) {
      const auto b = static_cast<std::uint8_t>(h[s + i]);
      ok = (fold ? kernel::fold(b) : b) == static_cast<std::uint8_t>(n[i]);
    }
    if (ok) return s;
  }
  return std::nullopt;
}

template <bool Fold>
std::optional<std::size_t> scalar(std::string_view h, std::string_view n) {
  return kernel::Kernel<common::simd::Scalar, Fold>::find(reinterpret_cast<const std::uint8_t*>(h.data()),
                                                          h.size(), reinterpret_cast<const std::uint8_t*>(n.data()),
                                                          n.size());
}

TEST(Find, Examples) {
  EXPECT_EQ(find("Hello World", "world"), 6u);
  EXPECT_EQ(find("HELLO", "hello"), 0u);
  EXPECT_EQ(find("caf\xC3\xA9", "\xC3\xA9"), 3u);
  EXPECT_EQ(find("CAF\xC3\x89", "\xC3\xA9"), std::nullopt);  // non-ASCII never folded
  EXPECT_EQ(find("", ""), 0u);
  EXPECT_EQ(find("abc", ""), 0u);
  EXPECT_EQ(find("ab", "abc"), std::nullopt);
  EXPECT_EQ(find("x@y", "`"), std::nullopt);  // '@' | 0x20 is '`': only letters fold
  EXPECT_EQ(find("[", "{"), std::nullopt);
  EXPECT_EQ(find_case_insensitive_short("Some TEXT here", "Text"), 5u);
  std::string long_needle(100, 'Q');
  long_needle[50] = 'x';
  const std::string hay = "zz" + std::string(100, 'q').replace(50, 1, "X") + "zz";
  std::string folded(long_needle);
  for (auto& c : folded) c = static_cast<char>(kernel::fold(static_cast<std::uint8_t>(c)));
  EXPECT_EQ(find_case_insensitive_short(hay, long_needle), find(hay, folded));
  EXPECT_EQ(find_case_insensitive_short(hay, long_needle), 2u);
}

TEST(Find, LastPossibleStartInBothStrategies) {
  // Common first byte ("e") with a rare one: the pair filter (32 bytes a step where the processor has
  // them, then 16); rare first byte: the first-byte scan.
  for (std::string needle : {"ez", "zq", "e_q", "eeeeeeeeeeeeeeeeeeeez"}) {
    for (std::size_t n = needle.size(); n < 160; ++n) {  // past both the 32- and the 16-byte steps
      std::string hay(n - needle.size(), 'a');
      hay += needle;
      EXPECT_EQ(find(hay, needle), n - needle.size()) << needle << " " << n;
      EXPECT_EQ(find_exact(hay, needle), n - needle.size()) << needle << " " << n;
      std::string upper = hay;
      for (auto& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
      EXPECT_EQ(find(upper, needle), n - needle.size()) << needle << " " << n;
    }
  }
}

// Random haystacks over a small alphabet (so matches happen) placed right before a guard page, needles of
// 0 to 40 bytes cut from the haystack (with case flipped) or random: SSE, scalar and naive agree.
TEST(Find, DifferentialAgainstNaiveFoldedSearch) {
  std::mt19937 rng(20231217);
  common::testing::GuardedBuffer guard;
  const std::string alphabet = "aAbBeEzZ _\n\xC3\xA9\x89\x00q";
  auto pick = [&] { return alphabet[rng() % alphabet.size()]; };
  for (int iter = 0; iter < 40000; ++iter) {
    const std::size_t hlen = rng() % 200;
    std::string hay(hlen, ' ');
    for (auto& c : hay) c = pick();
    const std::size_t nlen = iter % 5 == 0 ? rng() % 3 : rng() % 41;
    std::string needle;
    if (hlen >= nlen && rng() % 3 != 0) {
      const std::size_t at = rng() % 4 == 0 ? hlen - nlen : rng() % (hlen - nlen + 1);
      needle = hay.substr(at, nlen);
    } else {
      needle.resize(nlen);
      for (auto& c : needle) c = pick();
    }
    std::string exact_needle = needle;
    for (auto& c : needle) c = static_cast<char>(kernel::fold(static_cast<std::uint8_t>(c)));
    const std::string_view h = guard.place_at_end(hay);
    const auto want = naive(h, needle, true);
    ASSERT_EQ(find(h, needle), want) << iter;
    ASSERT_EQ(scalar<true>(h, needle), want) << iter;
    const auto want_exact = naive(h, exact_needle, false);
    ASSERT_EQ(find_exact(h, exact_needle), want_exact) << iter;
    ASSERT_EQ(scalar<false>(h, exact_needle), want_exact) << iter;
  }
}

}  // namespace
}  // namespace quarn_search::simd_string_utils
