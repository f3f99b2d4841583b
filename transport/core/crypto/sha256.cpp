/*
 * Hashes one complete message in a single init, update and digest pass over a local context, so
 * calls share no state.
 */
#include "transport/core/crypto/sha256.h"

#include <nettle/sha2.h>

namespace tovanik::transport::crypto {

Sha256Digest sha256(std::span<const std::uint8_t> message) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, message.size(), message.data());
  Sha256Digest out{};
  sha256_digest(&ctx, out.size(), out.data());
  return out;
}

}  // namespace tovanik::transport::crypto
