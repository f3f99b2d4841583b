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
Block16 load_partial_copy16(const std::uint8_t* src, std::size_t count) noexcept;
Block32 load_partial_copy32(const std::uint8_t* src, std::size_t count) noexcept;

// Lane `i` of a block seen as lanes of type Lane (uint8_t or uint16_t).
template <typename Lane>
inline Lane block_lane(const Block16& b, std::size_t i) noexcept {
  Lane v;
  std::memcpy(&v, b.bytes + i * sizeof(Lane), sizeof(Lane));
  return v;
}

}  // namespace common::simd
