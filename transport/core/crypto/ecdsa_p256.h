// ECDSA over P-256 with SHA-256, signatures in the fixed 64-byte form r || s (big-endian).
//
// Both (r, s) and (r, n - s) verify the same message; the "low form" (s <= floor(n/2)) is the one
// canonical choice. Pure functions, thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tovanik::transport::crypto {

inline constexpr std::size_t kEcdsaP256SignatureSize = 64;

// The order n of the P-256 base point and floor(n/2), big-endian.
extern const std::array<std::uint8_t, 32> kP256Order;
extern const std::array<std::uint8_t, 32> kP256HalfOrder;

// Verifies a 64-byte r || s signature over SHA-256(message) against a 65-byte uncompressed public
// point. Any malformed input (wrong sizes, a point off the curve, r or s out of [1, n-1]) is false.
bool ecdsa_p256_verify(std::span<const std::uint8_t> public_point, std::span<const std::uint8_t> message,
                       std::span<const std::uint8_t> signature);

// Whether s of a 64-byte signature is at most floor(n/2).
bool ecdsa_p256_low_s(std::span<const std::uint8_t, kEcdsaP256SignatureSize> signature);

// Replaces s by n - s when s > floor(n/2); a low-form signature is left as it is.
void ecdsa_p256_normalise_s(std::span<std::uint8_t, kEcdsaP256SignatureSize> signature);

}  // namespace tovanik::transport::crypto
