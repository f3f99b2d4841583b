#include "quarn/core/grep/memmem.h"

#include <array>
#include <cstring>
#include <memory>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "quarn/core/grep/memmem_kernel.h"

namespace quarn_search::simd_string_utils {

namespace {

// Ranks by rough frequency in English text and source code. Letters follow English letter order; a
// lowercase letter takes the larger rank of its two cases; lead bytes of multi-byte characters (0xC0 and
// up) count as common, since one would filter poorly in non-Latin text.
constexpr std::array<std::uint8_t, 256> make_ranks() {
  std::array<std::uint8_t, 256> r{};
  for (int b = 0; b < 256; ++b) r[b] = 30;  // control bytes
  r[0] = 55;
  for (int b = 0x80; b < 0xC0; ++b) r[b] = 110;
  for (int b = 0xC0; b < 0x100; ++b) r[b] = 255;
  for (int b = 0x20; b < 0x7F; ++b) r[b] = 140;  // printable ASCII not listed below
  const char* lower = "etaoinsrhldcumfpgwybvkxjqz";
  const std::uint8_t lower_rank[26] = {253, 251, 249, 248, 247, 246, 245, 244, 240, 239, 238, 236, 234,
                                       232, 228, 227, 224, 220, 218, 216, 200, 190, 170, 160, 155, 152};
  for (int i = 0; i < 26; ++i) {
    const auto c = static_cast<std::uint8_t>(lower[i]);
    r[c] = lower_rank[i];
    // Capitals are common in source code (macros, types): a little below their lowercase form.
    r[c - 32] = static_cast<std::uint8_t>(lower_rank[i] >= 170 ? lower_rank[i] - 20 : 130);
  }
  r['Z'] = 128;
  r[' '] = 255;
  r['\n'] = 242;
  r['\t'] = 225;
  r['\r'] = 180;
  const char* punct = "_.,()=;\"-/:'*{}<>[]#&!+%|\\@$?~^`";
  // Source code is dense in "_", brackets, separators and operators.
  const std::uint8_t punct_rank[] = {235, 222, 226, 228, 228, 226, 224, 205, 215, 210, 205, 198, 216, 205,
                                     205, 190, 212, 200, 200, 195, 195, 190, 195, 165, 175, 170, 160, 160,
                                     160, 140, 130, 140};
  for (std::size_t i = 0; punct[i]; ++i) r[static_cast<std::uint8_t>(punct[i])] = punct_rank[i];
  const std::uint8_t digit_rank[10] = {200, 195, 185, 180, 178, 176, 174, 172, 172, 170};
  for (int d = 0; d < 10; ++d) r['0' + d] = digit_rank[d];
  // A lowercase letter stands for both of its cases.
  for (int c = 'a'; c <= 'z'; ++c) r[c] = r[c] > r[c - 32] ? r[c] : r[c - 32];
  return r;
}

constexpr std::array<std::uint8_t, 256> kRanks = make_ranks();
static_assert(kRanks[' '] == 255 && kRanks['e'] == 253 && kRanks['\n'] == 242 && kRanks['Z'] == 128 &&
              kRanks['z'] == 152 && kRanks[0] == 55 && kRanks[0xC0] == 255 && kRanks[0xFF] == 255);

const std::uint8_t* bytes(std::string_view s) noexcept { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// A one-byte needle that matches only itself: glibc's memchr uses the widest vectors the machine has.
std::optional<std::size_t> find_byte(std::string_view haystack, char c) noexcept {
  const void* hit = std::memchr(haystack.data(), c, haystack.size());
  if (!hit) return std::nullopt;
  return static_cast<std::size_t>(static_cast<const char*>(hit) - haystack.data());
}

// The two rarest needle offsets, as the vector kernel picks them (ties keep the earlier offset), in
// increasing order.
std::pair<std::size_t, std::size_t> rare_offsets(const std::uint8_t* nd, std::size_t m) noexcept {
  std::size_t low = 0, second = 1;
  std::uint8_t rank_low = 255, rank_second = 255;
  for (std::size_t i = 0; i < m; ++i) {
    const std::uint8_t r = kRanks[nd[i]];
    if (r < rank_low) {
      second = low, rank_second = rank_low;
      low = i, rank_low = r;
    } else if (r < rank_second && i != low) {
      second = i, rank_second = r;
    }
  }
  if (second == low) second = low == 0 ? 1 : 0;
  return {std::min(low, second), std::max(low, second)};
}

#if defined(__x86_64__)
// The pair filter of the kernel on 32-byte vectors, over the starts p whose filter bytes lie in the first
// `n` haystack bytes 32 at a time; returns the first verified start, or where the 32-byte steps ended
// (`*resume`) for the 16-byte kernel to go on from. Same candidates in the same order as the kernel, so
// the same first occurrence.
template <bool Fold>
__attribute__((target("avx2"))) std::optional<std::size_t> pair_filter_avx2(const std::uint8_t* h, std::size_t n,
                                                                           const std::uint8_t* nd, std::size_t m,
                                                                           std::size_t i1, std::size_t i2,
                                                                           std::size_t* resume) noexcept {
  const auto f1 = kernel::filter_for<Fold>(nd[i1]);
  const auto f2 = kernel::filter_for<Fold>(nd[i2]);
  const __m256i om1 = _mm256_set1_epi8(static_cast<char>(f1.or_mask)), v1 = _mm256_set1_epi8(static_cast<char>(f1.value));
  const __m256i om2 = _mm256_set1_epi8(static_cast<char>(f2.or_mask)), v2 = _mm256_set1_epi8(static_cast<char>(f2.value));
  const std::size_t last = n - m;
  std::size_t p = 0;
  for (; p + i2 + 32 <= n; p += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + p + i1));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + p + i2));
    std::uint32_t mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a, om1), v1), _mm256_cmpeq_epi8(_mm256_or_si256(b, om2), v2))));
    while (mask) {
      const std::size_t start = p + static_cast<std::size_t>(__builtin_ctz(mask));
      if (start > last) {
        *resume = n;
        return std::nullopt;
      }
      if (kernel::Kernel<common::simd::Native, Fold>::verify(h, start, nd, m)) return start;
      mask &= mask - 1;
    }
  }
  *resume = p;
  return std::nullopt;
}

const bool kHasAvx2 = __builtin_cpu_supports("avx2");
#endif

// The kernel's search, with its pair filter run 32 bytes at a time first where the processor can.
template <bool Fold>
std::optional<std::size_t> find_wide(const std::uint8_t* h, std::size_t n, const std::uint8_t* nd,
                                     std::size_t m) noexcept {
#if defined(__x86_64__)
  if (kHasAvx2 && m >= 2 && m <= n) {
    const auto [i1, i2] = rare_offsets(nd, m);
    if (n >= i2 + 64) {
      std::size_t resume = 0;
      if (const auto hit = pair_filter_avx2<Fold>(h, n, nd, m, i1, i2, &resume)) return hit;
      if (resume + m > n) return std::nullopt;
      // Every start before `resume` was tested: the first occurrence in the rest is the first overall.
      const auto rest = kernel::Kernel<common::simd::Native, Fold>::find(h + resume, n - resume, nd, m);
      if (!rest) return std::nullopt;
      return resume + *rest;
    }
  }
#endif
  return kernel::Kernel<common::simd::Native, Fold>::find(h, n, nd, m);
}

}  // namespace

std::uint8_t byte_rank(std::uint8_t b) noexcept { return kRanks[b]; }

std::optional<std::size_t> find(std::string_view haystack, std::string_view needle) noexcept {
  if (needle.size() == 1 && !kernel::is_lower(static_cast<std::uint8_t>(needle[0]))) {
    return find_byte(haystack, needle[0]);
  }
  return find_wide<true>(bytes(haystack), haystack.size(), bytes(needle), needle.size());
}

std::optional<std::size_t> find_exact(std::string_view haystack, std::string_view needle) noexcept {
  if (needle.size() == 1) return find_byte(haystack, needle[0]);
  return find_wide<false>(bytes(haystack), haystack.size(), bytes(needle), needle.size());
}

std::optional<std::size_t> find_case_insensitive_short(std::string_view haystack, std::string_view needle) {
  char inline_copy[64];
  std::unique_ptr<char[]> heap;
  char* copy = inline_copy;
  if (needle.size() > sizeof inline_copy) {
    heap = std::make_unique<char[]>(needle.size());
    copy = heap.get();
  }
  for (std::size_t i = 0; i < needle.size(); ++i) {
    copy[i] = static_cast<char>(kernel::fold(static_cast<std::uint8_t>(needle[i])));
  }
  return find(haystack, std::string_view(copy, needle.size()));
}

}  // namespace quarn_search::simd_string_utils
