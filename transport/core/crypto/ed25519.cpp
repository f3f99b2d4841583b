/*
 * Derives Ed25519 public keys from a seed, signs messages and verifies signatures through nettle.
 */
#include "transport/core/crypto/ed25519.h"

#include <nettle/eddsa.h>

namespace tovanik::transport::crypto {

Ed25519PublicKey ed25519_public_key(const SecretArray<kEd25519SeedSize>& seed) {
  Ed25519PublicKey out{};
  ed25519_sha512_public_key(out.data(), seed.data());
  return out;
}

Ed25519Signature ed25519_sign(const SecretArray<kEd25519SeedSize>& seed, std::span<const std::uint8_t> message) {
  // Signing hashes the public key too. Deriving it from the seed on each call keeps the two
  // matched; a different key would give signatures that don't verify.
  const Ed25519PublicKey pub = ed25519_public_key(seed);
  Ed25519Signature out{};
  ed25519_sha512_sign(pub.data(), seed.data(), message.size(), message.data(), out.data());
  return out;
}

bool ed25519_verify(std::span<const std::uint8_t, kEd25519PublicKeySize> public_key,
                    std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, kEd25519SignatureSize> signature) {
  // Applies this module's own decoding rules before nettle sees the key.
  if (!ed25519_point_decodes(public_key)) return false;
  return ed25519_sha512_verify(public_key.data(), message.size(), message.data(), signature.data()) == 1;
}

}  // namespace tovanik::transport::crypto
