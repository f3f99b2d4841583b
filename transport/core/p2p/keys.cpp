/*
 * Builds public keys from text or raw bytes, and signing key pairs from 32-byte seeds. PublicKey's
 * parse and from_bytes both check that the bytes decode as a curve point before they construct a
 * key. SecretKey derives its public half from the seed through that same check, and copying
 * carries both halves together.
 */
#include "transport/core/p2p/keys.h"

#include <algorithm>
#include <cstring>

#include "common/hex/hex.h"

#include "transport/core/crypto/ed25519_point.h"
#include "transport/core/crypto/system_random.h"

namespace tovanik::transport::p2p {
namespace {

std::unexpected<P2pError> failure(std::string message) {
  return p2p_failure(P2pError::Kind::Key, std::move(message));
}

}  // namespace

std::expected<PublicKey, P2pError> PublicKey::parse(std::string_view text) {
  // Comes first so that the decoder has two digits for each of the 32 output bytes; 63 characters
  // fail here.
  if (text.size() != 2 * kSize) {
    return failure("expected 64 hexadecimal digits, got " + std::to_string(text.size()) + " characters");
  }
  std::array<std::uint8_t, kSize> bytes{};
  if (const auto decoded = common::hex::decode_into(text, bytes); !decoded) {
    return failure("invalid hexadecimal digit at position " + std::to_string(decoded.error()));
  }
  if (!crypto::ed25519_point_decodes(bytes)) return failure("not an Ed25519 public key");
  return PublicKey(bytes);
}

std::optional<PublicKey> PublicKey::from_bytes(std::span<const std::uint8_t> bytes) {
  // The size test short-circuits, so 31 or 33 bytes never reach the point check or the fixed-size
  // copy.
  if (bytes.size() != kSize || !crypto::ed25519_point_decodes(bytes)) return std::nullopt;
  std::array<std::uint8_t, kSize> copy{};
  std::copy(bytes.begin(), bytes.end(), copy.begin());
  return PublicKey(copy);
}

std::string PublicKey::to_string() const {
  return common::hex::encode(bytes_);
}

std::optional<SecretKey> SecretKey::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kSize) return std::nullopt;
  crypto::SecretArray<kSize> seed;
  std::memcpy(seed.data(), bytes.data(), kSize);
  // Derived before the seed is moved away. The result is dereferenced unchecked because a public
  // key derived from a seed is a curve point.
  const auto pub = crypto::ed25519_public_key(seed);
  return SecretKey(std::move(seed), *PublicKey::from_bytes(pub));
}

SecretKey SecretKey::generate() {
  crypto::SecretArray<kSize> seed;
  crypto::fill_random(seed.span());
  const auto pub = crypto::ed25519_public_key(seed);
  return SecretKey(std::move(seed), *PublicKey::from_bytes(pub));
}

SecretKey::SecretKey(const SecretKey& other) : public_(other.public_) {
  std::memcpy(seed_.data(), other.seed_.data(), kSize);
}

SecretKey& SecretKey::operator=(const SecretKey& other) {
  // memcpy must not get overlapping ranges, so self-assignment copies nothing.
  if (this != &other) {
    std::memcpy(seed_.data(), other.seed_.data(), kSize);
    public_ = other.public_;
  }
  return *this;
}

crypto::Ed25519Signature SecretKey::sign(std::span<const std::uint8_t> message) const {
  return crypto::ed25519_sign(seed_, message);
}

}  // namespace tovanik::transport::p2p
