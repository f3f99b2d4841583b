#include "common/simd/block.h"

namespace common::simd {

// A 64-byte zeroed staging buffer keeps the copy a single memcpy.
Block32 load_partial_copy32(const std::uint8_t* src, std::size_t count) noexcept {
  alignas(64) std::uint8_t buf[64] = {};
  if (count > 32) count = 32;
  if (count != 0) std::memcpy(buf, src, count);
  Block32 out;
  std::memcpy(out.bytes, buf, 32);
  return out;
}

}  // namespace common::simd
