// HKDF with HMAC-SHA256 (RFC 5869) over nettle: the two halves, Extract and Expand.
// Pure functions, thread-safe; intermediate MAC state is wiped.
#pragma once

#include <cstdint>
#include <span>

#include "transport/core/crypto/secret.h"

namespace tovanik::transport::crypto {

inline constexpr std::size_t kHkdfSha256Size = 32;
// The longest output Expand can give: 255 blocks.
inline constexpr std::size_t kHkdfSha256MaxExpand = 255 * kHkdfSha256Size;

using HkdfPrk = SecretArray<kHkdfSha256Size>;

// PRK = HMAC-SHA256(salt, ikm). An empty salt is the same as 32 zero bytes.
HkdfPrk hkdf_sha256_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm);

// Fills `out` (at most kHkdfSha256MaxExpand bytes) with Expand(prk, info).
void hkdf_sha256_expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info,
                        std::span<std::uint8_t> out);

}  // namespace tovanik::transport::crypto
