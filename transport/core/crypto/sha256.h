// SHA-256 (nettle). Pure function, thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace tovanik::transport::crypto {

inline constexpr std::size_t kSha256Size = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

Sha256Digest sha256(std::span<const std::uint8_t> message);

}  // namespace tovanik::transport::crypto
