/*
 * Derives public keys from private ones and computes the shared secret of a key exchange. Both
 * ways of making a pair fill the secret first and then pass it to `x25519_public`, so the two
 * halves of a pair match. The exchange writes into the caller's buffer and checks it before
 * reporting success.
 */
#include "transport/core/crypto/x25519.h"

#include <nettle/curve25519.h>
#include <nettle/memops.h>

#include <algorithm>

#include "transport/core/crypto/system_random.h"

namespace tovanik::transport::crypto {

X25519Public x25519_public(const X25519Private& secret) {
  X25519Public out{};
  curve25519_mul_g(out.data(), secret.data());
  return out;
}

X25519KeyPair x25519_generate() {
  X25519KeyPair pair;
  fill_random(pair.secret.span());
  pair.public_key = x25519_public(pair.secret);
  return pair;
}

X25519KeyPair x25519_from_private(std::span<const std::uint8_t, kX25519Size> secret) {
  X25519KeyPair pair;
  std::copy(secret.begin(), secret.end(), pair.secret.data());
  pair.public_key = x25519_public(pair.secret);
  return pair;
}

bool x25519(const X25519Private& secret, std::span<const std::uint8_t, kX25519Size> peer, X25519Private& out) {
  curve25519_mul(out.data(), secret.data(), peer.data());
  static constexpr std::array<std::uint8_t, kX25519Size> kZero{};
  // Constant time: the comparison must not tell how many leading bytes of the secret are zero.
  if (memeql_sec(out.data(), kZero.data(), kX25519Size)) {
    // The buffer is wiped on this path too, so a caller must test the result before using `out`.
    out.clear();
    return false;
  }
  return true;
}

}  // namespace tovanik::transport::crypto
