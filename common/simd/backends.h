// Backend families of the 16-byte vector layer. A kernel template takes a family and picks the lane width
// with `typename Backend::template Ops<Lane>`. Production code uses Native, the family of the target's own
// instruction set (SSE4.1 on x86-64, NEON on AArch64, else the scalar code); tests instantiate the same
// kernel with Scalar and compare.
#pragma once

#include "common/simd/block.h"
#include "common/simd/scalar_ops.h"

#if defined(__SSE4_1__)
#include "common/simd/sse_ops.h"
#elif defined(__aarch64__) && defined(__ARM_NEON)
#include "common/simd/neon_ops.h"
#endif

namespace common::simd {

struct Scalar {
  template <typename Lane>
  using Ops = ScalarOps<Lane>;
};

#if defined(__SSE4_1__)
struct Sse {
  template <typename Lane>
  using Ops = SseOps<Lane>;
};
using Native = Sse;
#elif defined(__aarch64__) && defined(__ARM_NEON)
struct Neon {
  template <typename Lane>
  using Ops = NeonOps<Lane>;
};
using Native = Neon;
#else
using Native = Scalar;
#endif

// Lanes 0 .. count-1 of a vector of Ops read from data[pos ..]; lanes at or past `len` read as 0. Only the
// bytes below `len` are touched: a short tail is staged through load_partial_copy16.
template <typename Ops>
inline typename Ops::V load_bytes_bounded(const std::uint8_t* data, std::size_t len, std::size_t pos) noexcept {
  if (pos < len && len - pos >= Ops::kLanes) return Ops::load_bytes(data + pos);
  Block16 tail = load_partial_copy16(pos < len ? data + pos : data, pos < len ? len - pos : 0);
  return Ops::load_bytes(tail.bytes);
}

}  // namespace common::simd
