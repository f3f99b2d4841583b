// Raw 16- and 32-byte vector storage and the bounded tail read.
//
// Kernels keep vectors in memory (score matrices, splat tables) as Block16 cells: plain aligned bytes, so a
// matrix can be copied, compared and read lane by lane without knowing which backend filled it.
//
// Thread safety: plain values; nothing shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace common::simd {

struct alignas(16) Block16 {
  std::uint8_t bytes[16];
  friend bool operator==(const Block16&, const Block16&) = default;
};

struct alignas(32) Block32 {
  std::uint8_t bytes[32];
  friend bool operator==(const Block32&, const Block32&) = default;
};

// Reads `count` bytes (fewer than the vector width) from `src` into a zeroed vector. It never touches a byte
// past src + count: reading past the end of a haystack object is undefined behaviour even where the hardware
// would allow it, so every tail read in the kernels goes through these.
//
// The 16-byte form runs on every haystack's last column, so it is inline and branches on the length class
// instead of staging through memset + memcpy: two overlapping word reads that both stay inside [src, count).
inline Block16 load_partial_copy16(const std::uint8_t* src, std::size_t count) noexcept {
  std::uint64_t lo = 0, hi = 0;
  if (count >= 16) {
    std::memcpy(&lo, src, 8);
    std::memcpy(&hi, src + 8, 8);
  } else if (count >= 8) {
    std::memcpy(&lo, src, 8);
    if (count > 8) {
      std::uint64_t t;
      std::memcpy(&t, src + count - 8, 8);  // bytes count-8 .. count-1; keep the top count-8 of them
      hi = t >> (8 * (16 - count));
    }
  } else if (count >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + count - 4, 4);  // overlaps `a` on equal bytes, so OR is exact
    lo = std::uint64_t{a} | (std::uint64_t{b} << (8 * (count - 4)));
  } else if (count > 0) {
    lo = std::uint64_t{src[0]} | (std::uint64_t{src[count / 2]} << (8 * (count / 2))) |
         (std::uint64_t{src[count - 1]} << (8 * (count - 1)));
  }
  Block16 out;
  std::memcpy(out.bytes, &lo, 8);
  std::memcpy(out.bytes + 8, &hi, 8);
  return out;
}

namespace detail {
// 16 all-ones bytes then 16 zero bytes: a load at offset 16 - k yields a mask of the first k bytes.
alignas(32) inline constexpr std::uint8_t kPrefixMaskTable[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}  // namespace detail

Block32 load_partial_copy32(const std::uint8_t* src, std::size_t count) noexcept;

// Lane `i` of a block seen as lanes of type Lane (uint8_t or uint16_t).
template <typename Lane>
inline Lane block_lane(const Block16& b, std::size_t i) noexcept {
  Lane v;
  std::memcpy(&v, b.bytes + i * sizeof(Lane), sizeof(Lane));
  return v;
}

}  // namespace common::simd
