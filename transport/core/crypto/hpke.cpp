/*
 * Sets up and runs a one-way encrypted channel to the holder of an X25519 key. The Diffie-Hellman
 * value becomes a shared secret, from which Context::base derives the key, base nonce and exporter
 * secret. The recipient reaches the same context from the sender's enc and the same info. Each
 * context counts its messages to form nonces, so they must be opened in the order they were
 * sealed.
 */
#include "transport/core/crypto/hpke.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "transport/core/crypto/hkdf_sha256.h"

namespace tovanik::transport::crypto::hpke {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The first suite goes into the KEM derivations and the second into the key schedule. Both sides
// must use identical bytes, or their keys differ.
constexpr std::uint8_t kKemSuite[] = {'K', 'E', 'M', 0x00, 0x20};
constexpr std::uint8_t kHpkeSuite[] = {'H', 'P', 'K', 'E', 0x00, 0x20, 0x00, 0x01, 0x00, 0x03};
constexpr std::string_view kVersionLabel = "HPKE-v1";
constexpr std::uint8_t kModeBase = 0x00;

using Suite = std::span<const std::uint8_t>;

void append(Bytes& out, std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// The labelled inputs hold secrets (the DH value, the shared secret), so they are wiped after use.
HkdfPrk labeled_extract(Suite suite, std::span<const std::uint8_t> salt, std::string_view label,
                        std::span<const std::uint8_t> ikm) {
  Bytes labeled;
  // Reserving the full size prevents reallocation, which would leave copies of the secret in freed
  // memory that the wipe can't reach.
  labeled.reserve(kVersionLabel.size() + suite.size() + label.size() + ikm.size());
  append(labeled, kVersionLabel);
  append(labeled, suite);
  append(labeled, label);
  append(labeled, ikm);
  HkdfPrk prk = hkdf_sha256_extract(salt, labeled);
  wipe(labeled);
  return prk;
}

void labeled_expand(Suite suite, std::span<const std::uint8_t> prk, std::string_view label,
                    std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  Bytes labeled;
  labeled.reserve(2 + kVersionLabel.size() + suite.size() + label.size() + info.size());
  // The output length leads the input as two big-endian bytes, 32 as 0x00 0x20, so requests of
  // different length give unrelated output. Lengths above 8160 abort in hkdf_sha256_expand, well
  // before 16 bits run out.
  labeled.push_back(static_cast<std::uint8_t>(out.size() >> 8));
  labeled.push_back(static_cast<std::uint8_t>(out.size()));
  append(labeled, kVersionLabel);
  append(labeled, suite);
  append(labeled, label);
  append(labeled, info);
  hkdf_sha256_expand(prk, labeled, out);
  wipe(labeled);
}

// ExtractAndExpand of the KEM.
SharedSecret extract_and_expand(const X25519Private& dh, std::span<const std::uint8_t, kEncSize> enc,
                                std::span<const std::uint8_t, kEncSize> recipient_public) {
  Bytes kem_context;
  // The order is fixed, enc and then the recipient's key. Both sides must build it alike to reach
  // the same secret.
  append(kem_context, enc);
  append(kem_context, recipient_public);
  const HkdfPrk eae_prk = labeled_extract(kKemSuite, {}, "eae_prk", dh.span());
  SharedSecret shared_secret;
  labeled_expand(kKemSuite, eae_prk.span(), "shared_secret", kem_context, shared_secret.span());
  return shared_secret;
}

}  // namespace

// Deterministic: the same ikm gives the same pair, so ikm needs the same protection as the private
// key.
X25519KeyPair derive_key_pair(std::span<const std::uint8_t> ikm) {
  const HkdfPrk dkp_prk = labeled_extract(kKemSuite, {}, "dkp_prk", ikm);
  X25519Private secret;
  labeled_expand(kKemSuite, dkp_prk.span(), "sk", {}, secret.span());
  return x25519_from_private(secret.span());
}

// The ephemeral pair should serve one encapsulation only. Using it again with the same recipient
// and info repeats the key and the nonces.
std::optional<Encapsulation> encap(std::span<const std::uint8_t, kEncSize> recipient_public,
                                   const X25519KeyPair& ephemeral) {
  X25519Private dh;
  if (!x25519(ephemeral.secret, recipient_public, dh)) return std::nullopt;
  return Encapsulation{ephemeral.public_key, extract_and_expand(dh, ephemeral.public_key, recipient_public)};
}

// The public half of the pair enters the derivation, so a pair whose halves don't match yields a
// different secret from the sender's.
std::optional<SharedSecret> decap(std::span<const std::uint8_t, kEncSize> enc, const X25519KeyPair& recipient) {
  X25519Private dh;
  if (!x25519(recipient.secret, enc, dh)) return std::nullopt;
  return extract_and_expand(dh, enc, recipient.public_key);
}

// The result is 65 bytes: the mode, then two 32-byte hashes. Base mode has no pre-shared key, so
// its identifier is hashed as empty.
std::vector<std::uint8_t> key_schedule_context(std::span<const std::uint8_t> info) {
  const HkdfPrk psk_id_hash = labeled_extract(kHpkeSuite, {}, "psk_id_hash", {});
  const HkdfPrk info_hash = labeled_extract(kHpkeSuite, {}, "info_hash", info);
  Bytes context;
  context.reserve(1 + 2 * kHkdfSha256Size);
  context.push_back(kModeBase);
  append(context, psk_id_hash.span());
  append(context, info_hash.span());
  return context;
}

SecretArray<kSecretSize> schedule_secret(const SharedSecret& shared_secret) {
  // Here the shared secret takes the salt's place and the input keying material is empty, unlike
  // in the KEM steps.
  return labeled_extract(kHpkeSuite, shared_secret.span(), "secret", {});
}

Context Context::base(const SharedSecret& shared_secret, std::span<const std::uint8_t> info) {
  const Bytes context = key_schedule_context(info);
  const SecretArray<kSecretSize> secret = schedule_secret(shared_secret);
  Context out;
  // The label is what separates the three outputs, as secret and context are the same. A change in
  // info alters all of them through the context.
  labeled_expand(kHpkeSuite, secret.span(), "key", context, out.key_.span());
  labeled_expand(kHpkeSuite, secret.span(), "base_nonce", context, out.base_nonce_.span());
  labeled_expand(kHpkeSuite, secret.span(), "exp", context, out.exporter_secret_.span());
  return out;
}

SecretArray<kNonceSize> Context::nonce() const {
  SecretArray<kNonceSize> nonce;
  // Sequence 0 leaves the base nonce unchanged, 1 flips the lowest bit of byte 11, and 256 the
  // lowest bit of byte 10.
  std::copy(base_nonce_.data(), base_nonce_.data() + kNonceSize, nonce.data());
  // XOR with the sequence number as a big-endian 12-byte integer.
  for (std::size_t i = 0; i < sizeof sequence_; ++i)
    nonce.data()[kNonceSize - 1 - i] ^= static_cast<std::uint8_t>(sequence_ >> (8 * i));
  return nonce;
}

std::optional<std::vector<std::uint8_t>> Context::seal(std::span<const std::uint8_t> aad,
                                                       std::span<const std::uint8_t> plaintext) {
  // Stopping at the maximum keeps the counter from wrapping to 0, which would repeat nonces under
  // the same key.
  if (sequence_ == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  const SecretArray<kNonceSize> n = nonce();
  auto out = chacha20_poly1305_seal(key_.span(), n.span(), aad, plaintext);
  ++sequence_;
  return out;
}

std::optional<std::vector<std::uint8_t>> Context::open(std::span<const std::uint8_t> aad,
                                                       std::span<const std::uint8_t> ciphertext) {
  if (sequence_ == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  const SecretArray<kNonceSize> n = nonce();
  auto out = chacha20_poly1305_open(key_.span(), n.span(), aad, ciphertext);
  // Advances only on success, so a damaged message doesn't block the genuine one. After a lost
  // message, later ones fail because their nonces no longer match.
  if (out) ++sequence_;
  return out;
}

// Doesn't touch the counter: the same exporter_context and length give the same bytes at any time,
// on either side.
void Context::export_secret(std::span<const std::uint8_t> exporter_context, std::span<std::uint8_t> out) const {
  labeled_expand(kHpkeSuite, exporter_secret_.span(), "sec", exporter_context, out);
}

std::optional<Sender> setup_base_sender(std::span<const std::uint8_t, kEncSize> recipient_public,
                                        std::span<const std::uint8_t> info, const X25519KeyPair& ephemeral) {
  auto encapsulated = encap(recipient_public, ephemeral);
  if (!encapsulated) return std::nullopt;
  return Sender{encapsulated->enc, Context::base(encapsulated->shared_secret, info)};
}

// Success doesn't show that the sides agree. A wrong key or info can still produce a context, and
// the mismatch appears only when open fails.
std::optional<Context> setup_base_recipient(std::span<const std::uint8_t, kEncSize> enc,
                                            const X25519KeyPair& recipient, std::span<const std::uint8_t> info) {
  auto shared_secret = decap(enc, recipient);
  if (!shared_secret) return std::nullopt;
  return Context::base(*shared_secret, info);
}

}  // namespace tovanik::transport::crypto::hpke
