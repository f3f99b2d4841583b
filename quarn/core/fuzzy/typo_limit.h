// Typo limits of the alignment walk. A kind without a maximum walks without limit; kinds with limit 0, 1 or 2
// carry it in the type so the walk has no run-time switch; 3 and more read it from the kind.
#pragma once

#include <cstdint>

namespace quarn_search::neo_plinket {

struct NoTypoLimit {
  constexpr bool exceeded(std::uint32_t) const { return false; }
};

template <std::uint16_t K>
struct FixedTypoLimit {
  constexpr bool exceeded(std::uint32_t typos) const { return typos > K; }
};

struct RuntimeTypoLimit {
  std::uint16_t limit;
  constexpr bool exceeded(std::uint32_t typos) const { return typos > limit; }
};

}  // namespace quarn_search::neo_plinket
