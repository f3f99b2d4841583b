// X25519 (RFC 7748) over nettle's curve25519: key pairs and the Diffie-Hellman function.
//
// Private keys are 32 random bytes kept in a SecretArray; nettle clamps them on use, so any 32
// bytes are a valid private key. Pure functions apart from `generate`, thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "transport/core/crypto/secret.h"

namespace tovanik::transport::crypto {

inline constexpr std::size_t kX25519Size = 32;
using X25519Public = std::array<std::uint8_t, kX25519Size>;
using X25519Private = SecretArray<kX25519Size>;

struct X25519KeyPair {
  X25519Private secret;
  X25519Public public_key{};
};

X25519Public x25519_public(const X25519Private& secret);

// A fresh key pair from the system random source.
X25519KeyPair x25519_generate();
// The key pair whose private key is exactly these bytes.
X25519KeyPair x25519_from_private(std::span<const std::uint8_t, kX25519Size> secret);

// X25519(secret, peer) into `out`. False when the result is all zeros (the peer's key is of small
// order and so contributes nothing); `out` is then wiped.
bool x25519(const X25519Private& secret, std::span<const std::uint8_t, kX25519Size> peer, X25519Private& out);

}  // namespace tovanik::transport::crypto
