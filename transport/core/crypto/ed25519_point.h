// Whether 32 bytes decode as an Ed25519 public key: a compressed Edwards point as RFC 8032
// (section 5.1.3) decodes it. A y coordinate at or above p = 2^255 - 19 is refused (non-canonical),
// as are an x^2 with no square root and x = 0 with the sign bit set. Small-order points decode;
// this is a decoding check, not a subgroup check. Pure function, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tovanik::transport::crypto {

inline constexpr std::size_t kEd25519PublicKeySize = 32;

bool ed25519_point_decodes(std::span<const std::uint8_t> encoded);

}  // namespace tovanik::transport::crypto
