// Time arithmetic of the admission machines. They never read a clock: every call brings "now" in
// milliseconds, and a time plus a duration saturates at 2^64 - 1 instead of wrapping.
#pragma once

#include <cstdint>
#include <limits>

namespace tovanik::transport::admission {

constexpr std::uint64_t saturating_add(std::uint64_t time, std::uint64_t duration) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return duration > max - time ? max : time + duration;
}

}  // namespace tovanik::transport::admission
