// Backend families of the 16-byte vector layer. A kernel template takes a family and picks the lane width
// with `typename Backend::template Ops<Lane>`; production code uses Sse, tests instantiate the same kernel
// with Scalar and compare.
#pragma once

#include "common/simd/scalar_ops.h"
#include "common/simd/sse_ops.h"

namespace common::simd {

struct Sse {
  template <typename Lane>
  using Ops = SseOps<Lane>;
};

struct Scalar {
  template <typename Lane>
  using Ops = ScalarOps<Lane>;
};

// Lanes 0 .. count-1 of a vector of Ops read from data[pos ..]; lanes at or past `len` read as 0. Only the
// bytes below `len` are touched: a short tail is staged through load_partial_copy16.
template <typename Ops>
inline typename Ops::V load_bytes_bounded(const std::uint8_t* data, std::size_t len, std::size_t pos) noexcept {
  if (pos < len && len - pos >= Ops::kLanes) return Ops::load_bytes(data + pos);
  Block16 tail = load_partial_copy16(pos < len ? data + pos : data, pos < len ? len - pos : 0);
  return Ops::load_bytes(tail.bytes);
}

}  // namespace common::simd
