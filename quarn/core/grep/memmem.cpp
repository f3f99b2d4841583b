#include "quarn/core/grep/memmem.h"

#include <array>
#include <cstring>
#include <memory>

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

}  // namespace

std::uint8_t byte_rank(std::uint8_t b) noexcept { return kRanks[b]; }

std::optional<std::size_t> find(std::string_view haystack, std::string_view needle) noexcept {
  if (needle.size() == 1 && !kernel::is_lower(static_cast<std::uint8_t>(needle[0]))) {
    return find_byte(haystack, needle[0]);
  }
  return kernel::Kernel<common::simd::Native, true>::find(bytes(haystack), haystack.size(), bytes(needle),
                                                       needle.size());
}

std::optional<std::size_t> find_exact(std::string_view haystack, std::string_view needle) noexcept {
  if (needle.size() == 1) return find_byte(haystack, needle[0]);
  return kernel::Kernel<common::simd::Native, false>::find(bytes(haystack), haystack.size(), bytes(needle),
                                                        needle.size());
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
