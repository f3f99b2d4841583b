// Endpoint identity: an Ed25519 key pair. The public key names an endpoint (its endpoint id); its
// text form is 64 lowercase hexadecimal digits. The secret key is a 32-byte seed that is wiped when
// it goes away. Values; thread-safe as values are (no shared state).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "transport/core/crypto/ed25519.h"
#include "transport/core/crypto/secret.h"

#include "transport/core/p2p/p2p_error.h"

namespace tovanik::transport::p2p {

class PublicKey {
 public:
  static constexpr std::size_t kSize = 32;

  // Accepts exactly 64 hexadecimal digits (either case) that decode to an Ed25519 point. The error
  // is of kind Key, its text says what is wrong.
  static std::expected<PublicKey, P2pError> parse(std::string_view text);
  // The 32 bytes must decode as an Ed25519 point.
  static std::optional<PublicKey> from_bytes(std::span<const std::uint8_t> bytes);

  // 64 lowercase hexadecimal digits.
  std::string to_string() const;
  const std::array<std::uint8_t, kSize>& bytes() const { return bytes_; }

  auto operator<=>(const PublicKey&) const = default;
  bool operator==(const PublicKey&) const = default;

 private:
  explicit PublicKey(const std::array<std::uint8_t, kSize>& bytes) : bytes_(bytes) {}
  std::array<std::uint8_t, kSize> bytes_;
};

class SecretKey {
 public:
  static constexpr std::size_t kSize = 32;

  // Nothing unless exactly 32 bytes are given; any 32 bytes make a key.
  static std::optional<SecretKey> from_bytes(std::span<const std::uint8_t> bytes);
  static SecretKey generate();

  SecretKey(const SecretKey& other);
  SecretKey& operator=(const SecretKey& other);
  SecretKey(SecretKey&&) noexcept = default;
  SecretKey& operator=(SecretKey&&) noexcept = default;

  const PublicKey& public_key() const { return public_; }
  crypto::Ed25519Signature sign(std::span<const std::uint8_t> message) const;
  std::span<const std::uint8_t, kSize> seed() const { return seed_.span(); }

 private:
  SecretKey(crypto::SecretArray<kSize> seed, PublicKey pub) : seed_(std::move(seed)), public_(pub) {}
  crypto::SecretArray<kSize> seed_;
  PublicKey public_;
};

}  // namespace tovanik::transport::p2p
