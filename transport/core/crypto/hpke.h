// HPKE (RFC 9180) in base mode for the one suite this system uses:
// DHKEM(X25519, HKDF-SHA256) (KEM 0x0020), HKDF-SHA256 (KDF 0x0001), ChaCha20-Poly1305 (AEAD 0x0003).
//
// Built from the nettle primitives beside it. The steps of the standard are separate functions
// (encap/decap, key schedule, context) so the published test vectors can be checked step by step
// and so a caller can keep the ephemeral key pair (the admission channel needs it once more).
// All secrets live in wiping containers. Pure functions; a Context belongs to one owner.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "transport/core/crypto/chacha20_poly1305.h"
#include "transport/core/crypto/secret.h"
#include "transport/core/crypto/x25519.h"

namespace tovanik::transport::crypto::hpke {

inline constexpr std::size_t kEncSize = kX25519Size;  // Nenc = Npk
inline constexpr std::size_t kSecretSize = 32;        // Nsecret = Nh = Nk
inline constexpr std::size_t kNonceSize = kChaChaPolyNonceSize;

using Enc = X25519Public;
using SharedSecret = SecretArray<kSecretSize>;

// DeriveKeyPair(ikm) of the KEM.
X25519KeyPair derive_key_pair(std::span<const std::uint8_t> ikm);

struct Encapsulation {
  Enc enc;
  SharedSecret shared_secret;
};

// Encap with the given ephemeral key pair (a fresh one outside tests). Nothing when the
// Diffie-Hellman value is all zeros, i.e. the recipient key is not usable.
std::optional<Encapsulation> encap(std::span<const std::uint8_t, kEncSize> recipient_public,
                                   const X25519KeyPair& ephemeral);
// Decap; nothing when the Diffie-Hellman value is all zeros.
std::optional<SharedSecret> decap(std::span<const std::uint8_t, kEncSize> enc, const X25519KeyPair& recipient);

// key_schedule_context of base mode (mode byte, psk_id_hash, info_hash): 65 bytes.
std::vector<std::uint8_t> key_schedule_context(std::span<const std::uint8_t> info);
// The key schedule's `secret` (LabeledExtract(shared_secret, "secret", psk = "")).
SecretArray<kSecretSize> schedule_secret(const SharedSecret& shared_secret);

// An encryption context: key, base nonce, sequence number and exporter secret.
class Context {
 public:
  // KeySchedule in base mode.
  static Context base(const SharedSecret& shared_secret, std::span<const std::uint8_t> info);

  // Seals at the current sequence number and advances it. Nothing once the sequence numbers are
  // used up (2^64 - 1 messages), so a nonce never repeats.
  std::optional<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> aad,
                                                std::span<const std::uint8_t> plaintext);
  // Opens at the current sequence number; advances it only on success.
  std::optional<std::vector<std::uint8_t>> open(std::span<const std::uint8_t> aad,
                                                std::span<const std::uint8_t> ciphertext);
  // Export(exporter_context, out.size()); at most 255 * 32 bytes.
  void export_secret(std::span<const std::uint8_t> exporter_context, std::span<std::uint8_t> out) const;

  std::span<const std::uint8_t, kChaChaPolyKeySize> key() const { return key_.span(); }
  std::span<const std::uint8_t, kNonceSize> base_nonce() const { return base_nonce_.span(); }
  std::span<const std::uint8_t, kSecretSize> exporter_secret() const { return exporter_secret_.span(); }
  std::uint64_t sequence() const { return sequence_; }

 private:
  Context() = default;
  SecretArray<kNonceSize> nonce() const;

  SecretArray<kChaChaPolyKeySize> key_;
  SecretArray<kNonceSize> base_nonce_;
  SecretArray<kSecretSize> exporter_secret_;
  std::uint64_t sequence_ = 0;
};

struct Sender {
  Enc enc;
  Context context;
};

// SetupBaseS with the given ephemeral key pair.
std::optional<Sender> setup_base_sender(std::span<const std::uint8_t, kEncSize> recipient_public,
                                        std::span<const std::uint8_t> info, const X25519KeyPair& ephemeral);
// SetupBaseR.
std::optional<Context> setup_base_recipient(std::span<const std::uint8_t, kEncSize> enc,
                                            const X25519KeyPair& recipient, std::span<const std::uint8_t> info);

}  // namespace tovanik::transport::crypto::hpke
