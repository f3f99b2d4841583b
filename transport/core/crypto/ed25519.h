// Ed25519 signatures (RFC 8032, nettle): the public key of a 32-byte secret seed, signing and
// verification. Pure functions, thread-safe. The seed stays in the caller's wiped container.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "transport/core/crypto/ed25519_point.h"
#include "transport/core/crypto/secret.h"

namespace tovanik::transport::crypto {

inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;
using Ed25519PublicKey = std::array<std::uint8_t, kEd25519PublicKeySize>;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureSize>;

Ed25519PublicKey ed25519_public_key(const SecretArray<kEd25519SeedSize>& seed);

Ed25519Signature ed25519_sign(const SecretArray<kEd25519SeedSize>& seed, std::span<const std::uint8_t> message);

// False for a signature that does not verify, and for a public key that does not decode.
bool ed25519_verify(std::span<const std::uint8_t, kEd25519PublicKeySize> public_key,
                    std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, kEd25519SignatureSize> signature);

}  // namespace tovanik::transport::crypto
