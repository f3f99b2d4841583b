// The scan-code channel: an encrypted, authenticated two-way channel that the showing and the
// scanning device build from the scan code alone.
//
// One-way part: RFC 9180 HPKE base mode (DHKEM(X25519, HKDF-SHA256), HKDF-SHA256,
// ChaCha20-Poly1305) from the scanning side to the X25519 key in the scan code, info = the channel
// label. The first message is the encapsulated key followed by the HPKE ciphertext of the initiate
// text.
//
// Two-way part (ours): the showing side answers with a fresh X25519 key e and the ciphertext of the
// response text. Both ends then compute
//   ikm  = X25519(e, enc)                 (the scanning side: X25519(its ephemeral key, e))
//   salt = HPKE Export("TOVANIK_ADMISSION_TWO_WAY", 32)
//   prk  = HKDF-Extract(salt, ikm)
//   and, with keys = shower key ‖ enc ‖ e (96 bytes):
//   scanner→shower key / nonce = Expand(prk, "TOVANIK_SCANNER_TO_SHOWER_KEY" / "..._NONCE" ‖ keys)
//   shower→scanner key / nonce = Expand(prk, "TOVANIK_SHOWER_TO_SCANNER_KEY" / "..._NONCE" ‖ keys)
//   check bytes               = Expand(prk, "TOVANIK_ADMISSION_CHECK_CODE" ‖ keys, 2)
// so the check code depends on the HPKE secret (only the holder of the code's private key has it)
// and on both fresh contributions. Each direction has its own key, nonce and sequence number (the
// nonce is XORed with the sequence number as in HPKE): the response is the shower→scanner message
// 0, the showing side's sealed message is 1, the scanning side's sealed message is scanner→shower
// 0. The two directions never share a key and nonce.
//
// All key material is held in wiping containers and goes away with the object that holds it.
// Objects are not thread-safe; each belongs to the role machine under its lock.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "transport/core/admission/bytes.h"
#include "transport/core/admission/refusal.h"
#include "transport/core/admission/transcript.h"
#include "transport/core/crypto/hpke.h"
#include "transport/core/crypto/secret.h"
#include "transport/core/crypto/x25519.h"

namespace tovanik::transport::admission::scan {

// The HPKE info of both ends.
inline constexpr std::string_view kChannelLabel = "TOVANIK_ADMISSION_CHANNEL";
// The plaintext of the first message, demanded byte for byte by the showing side.
inline constexpr std::string_view kInitiateText = "TOVANIK_ADMISSION_SCANNER_INITIATE";
// The plaintext of the response, demanded byte for byte by the scanning side.
inline constexpr std::string_view kResponseText = "TOVANIK_ADMISSION_SHOWER_ACK";
static_assert(kChannelLabel.size() == 25 && kInitiateText.size() == 34 && kResponseText.size() == 28);

// Message tags: the last byte of the associated data of each channel operation.
inline constexpr std::uint8_t kTagInitiate = '1';
inline constexpr std::uint8_t kTagResponse = '2';
inline constexpr std::uint8_t kTagFromScanner = '3';  // the scanning side's sealed Signed
inline constexpr std::uint8_t kTagFromShower = '4';   // the showing side's sealed Signed

// length of the rendezvous (one byte), the rendezvous, 0x01, the tag. The rendezvous is at most 255
// bytes (checked where a code is made or read).
Bytes aad(ByteView rendezvous, std::uint8_t tag);

// 10 * ((a mod 9) + 1) + (b mod 10): 10..99.
constexpr std::uint8_t check_code(std::uint8_t a, std::uint8_t b) {
  return static_cast<std::uint8_t>(10 * ((a % 9) + 1) + (b % 10));
}

// The established two-way channel of one end.
class Channel {
 public:
  // Seals for the other end; each call uses the next sequence number of this end's direction.
  Bytes seal(ByteView aad, ByteView plaintext);
  // Opens what the other end sealed, at the next sequence number of its direction. Nothing when
  // authentication fails; the sequence number then stays.
  std::optional<Bytes> open(ByteView aad, ByteView ciphertext);
  // The two check bytes, equal on both ends.
  std::array<std::uint8_t, 2> check_bytes() const { return check_; }
  std::uint8_t check_code() const { return scan::check_code(check_[0], check_[1]); }

  // One direction: key, nonce, sequence number.
  struct Direction {
    crypto::SecretArray<crypto::kChaChaPolyKeySize> key;
    crypto::SecretArray<crypto::kChaChaPolyNonceSize> nonce;
    std::uint64_t sequence = 0;
  };

 private:
  friend class ShowerChannel;
  friend class ScannerChannel;
  Channel() = default;

  Direction send_;
  Direction receive_;
  std::array<std::uint8_t, 2> check_{};
};

// The showing side's receiving channel: the X25519 key pair whose public key goes into the code.
class ShowerChannel {
 public:
  static ShowerChannel open();
  const transcript::ChannelKey& public_key() const { return keys_.public_key; }

  struct Answered {
    Bytes response;                   // the Response message: the fresh key ‖ ciphertext
    transcript::ChannelKey scanner_key;  // the first message's encapsulated key
    Channel channel;
  };
  // Moves 3 of the exchange in one: parses the first message (shorter than 32 bytes: Malformed),
  // decrypts it with `initiate_aad` and checks it is the initiate text (else Unauthentic), and
  // answers with the response text under `response_aad`.
  std::expected<Answered, AdmissionRefusal> answer(ByteView first_message, ByteView initiate_aad,
                                                   ByteView response_aad) const;

 private:
  explicit ShowerChannel(crypto::X25519KeyPair keys) : keys_(std::move(keys)) {}
  crypto::X25519KeyPair keys_;
};

// The scanning side's one-way sending channel, kept until the response arrives.
class ScannerChannel {
 public:
  struct Sent;
  // Sends the initiate text to the code's key under `initiate_aad`. Nothing when the key is not
  // usable (a small-order point).
  static std::optional<Sent> send(const transcript::ChannelKey& shower_key, ByteView initiate_aad);

  const transcript::ChannelKey& scanner_key() const { return ephemeral_.public_key; }

  // Completes the two-way channel from the Response message: shorter than 32 bytes is Malformed;
  // an unusable key, a ciphertext that does not open under `response_aad` or a plaintext other
  // than the response text is Unauthentic.
  std::expected<Channel, AdmissionRefusal> take_answer(ByteView response, ByteView response_aad) const;

 private:
  ScannerChannel(transcript::ChannelKey shower_key, crypto::X25519KeyPair ephemeral, crypto::hpke::Context context)
      : shower_key_(shower_key), ephemeral_(std::move(ephemeral)), context_(std::move(context)) {}

  transcript::ChannelKey shower_key_;
  crypto::X25519KeyPair ephemeral_;  // kept past encapsulation for the two-way agreement
  crypto::hpke::Context context_;
};

struct ScannerChannel::Sent {
  Bytes first_message;  // enc ‖ ciphertext
  ScannerChannel channel;
};

}  // namespace tovanik::transport::admission::scan
