#include "transport/core/crypto/hkdf_sha256.h"

#include <nettle/hkdf.h>
#include <nettle/hmac.h>

#include <cstdlib>

namespace tovanik::transport::crypto {
namespace {

// nettle reads the key pointer even for a zero length on some paths; give it a valid one.
const std::uint8_t kNoBytes[1] = {0};

const std::uint8_t* pointer(std::span<const std::uint8_t> bytes) {
  return bytes.empty() ? kNoBytes : bytes.data();
}

}  // namespace

HkdfPrk hkdf_sha256_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm) {
  hmac_sha256_ctx mac;
  hmac_sha256_set_key(&mac, salt.size(), pointer(salt));
  HkdfPrk prk;
  hkdf_extract(&mac, reinterpret_cast<nettle_hash_update_func*>(hmac_sha256_update),
               reinterpret_cast<nettle_hash_digest_func*>(hmac_sha256_digest), SHA256_DIGEST_SIZE, ikm.size(),
               pointer(ikm), prk.data());
  wipe(&mac, sizeof mac);
  return prk;
}

void hkdf_sha256_expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info,
                        std::span<std::uint8_t> out) {
  // A longer output would repeat the counter byte; no caller asks for it.
  if (out.size() > kHkdfSha256MaxExpand) std::abort();
  hmac_sha256_ctx mac;
  hmac_sha256_set_key(&mac, prk.size(), pointer(prk));
  hkdf_expand(&mac, reinterpret_cast<nettle_hash_update_func*>(hmac_sha256_update),
              reinterpret_cast<nettle_hash_digest_func*>(hmac_sha256_digest), SHA256_DIGEST_SIZE, info.size(),
              pointer(info), out.size(), out.data());
  wipe(&mac, sizeof mac);
}

}  // namespace tovanik::transport::crypto
