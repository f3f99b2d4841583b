// The ChaCha20-Poly1305 AEAD of RFC 8439 over nettle: 32-byte key, 12-byte nonce, 16-byte tag
// appended to the ciphertext. Pure functions, thread-safe; the cipher state is wiped.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tovanik::transport::crypto {

inline constexpr std::size_t kChaChaPolyKeySize = 32;
inline constexpr std::size_t kChaChaPolyNonceSize = 12;
inline constexpr std::size_t kChaChaPolyTagSize = 16;

// ciphertext ‖ tag.
std::vector<std::uint8_t> chacha20_poly1305_seal(std::span<const std::uint8_t, kChaChaPolyKeySize> key,
                                                 std::span<const std::uint8_t, kChaChaPolyNonceSize> nonce,
                                                 std::span<const std::uint8_t> aad,
                                                 std::span<const std::uint8_t> plaintext);

// The plaintext, or nothing when the input is shorter than a tag or the tag does not verify (the
// tag is compared in constant time, and nothing of a failed plaintext is handed out).
std::optional<std::vector<std::uint8_t>> chacha20_poly1305_open(
    std::span<const std::uint8_t, kChaChaPolyKeySize> key, std::span<const std::uint8_t, kChaChaPolyNonceSize> nonce,
    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed);

}  // namespace tovanik::transport::crypto
