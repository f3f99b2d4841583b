/*
 * Builds the channel in one round trip. ScannerChannel::send seals a fixed text to the shower's
 * key, ShowerChannel::answer opens it and replies with a fresh key and a sealed text, and
 * ScannerChannel::take_answer opens that reply. Both ends feed the same secrets and public keys to
 * `derive`, then assign the two directions crosswise. From there on, each end's sequence numbers
 * must move in step with the other's.
 */
#include "transport/core/admission/scan_channel.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "transport/core/crypto/chacha20_poly1305.h"
#include "transport/core/crypto/hkdf_sha256.h"

namespace tovanik::transport::admission::scan {
namespace {

using crypto::SecretArray;

// These labels go into the key derivation, so both ends need identical bytes. Giving each output
// its own label keeps the derived values independent of one another.
constexpr std::string_view kTwoWayExport = "TOVANIK_ADMISSION_TWO_WAY";
constexpr std::string_view kScannerToShowerKey = "TOVANIK_SCANNER_TO_SHOWER_KEY";
constexpr std::string_view kScannerToShowerNonce = "TOVANIK_SCANNER_TO_SHOWER_NONCE";
constexpr std::string_view kShowerToScannerKey = "TOVANIK_SHOWER_TO_SCANNER_KEY";
constexpr std::string_view kShowerToScannerNonce = "TOVANIK_SHOWER_TO_SCANNER_NONCE";
constexpr std::string_view kCheckCode = "TOVANIK_ADMISSION_CHECK_CODE";

constexpr std::size_t kKeyBytes = transcript::kChannelKeyBytes;

ByteView view(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool equal(ByteView a, std::string_view b) { return std::ranges::equal(a, view(b)); }

SecretArray<crypto::kChaChaPolyNonceSize> nonce_of(const Channel::Direction& direction) {
  SecretArray<crypto::kChaChaPolyNonceSize> nonce;
  std::copy(direction.nonce.data(), direction.nonce.data() + nonce.size(), nonce.data());
  // XORs the sequence number, big-endian, into the last eight bytes of the nonce. Sequence 0
  // leaves the base nonce unchanged; sequence 258 XORs the last byte with 2 and the one before it
  // with 1.
  for (std::size_t i = 0; i < sizeof direction.sequence; ++i)
    nonce.data()[nonce.size() - 1 - i] ^= static_cast<std::uint8_t>(direction.sequence >> (8 * i));
  return nonce;
}

Bytes seal_in(Channel::Direction& direction, ByteView aad, ByteView plaintext) {
  // Each side seals at most two messages; running out of sequence numbers cannot happen.
  if (direction.sequence == std::numeric_limits<std::uint64_t>::max()) std::abort();
  const auto nonce = nonce_of(direction);
  Bytes out = crypto::chacha20_poly1305_seal(direction.key.span(), nonce.span(), aad, plaintext);
  // Advancing after every seal keeps a nonce from being used twice under the same key.
  ++direction.sequence;
  return out;
}

std::optional<Bytes> open_in(Channel::Direction& direction, ByteView aad, ByteView ciphertext) {
  if (direction.sequence == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  const auto nonce = nonce_of(direction);
  auto out = crypto::chacha20_poly1305_open(direction.key.span(), nonce.span(), aad, ciphertext);
  // Only a message that opened moves the counter, so a forged or damaged one does not put this end
  // out of step with the sender.
  if (out) ++direction.sequence;
  return out;
}

// The two directions and the check bytes, from the HPKE context and the second agreement.
struct Keys {
  // Named by direction and not by sender or receiver, so that `derive` gives the same result on
  // both ends and each caller picks which one it sends with.
  Channel::Direction scanner_to_shower;
  Channel::Direction shower_to_scanner;
  std::array<std::uint8_t, 2> check{};
};

// The length of `out` decides how many bytes are derived.
void expand(const crypto::HkdfPrk& prk, std::string_view label, ByteView keys, std::span<std::uint8_t> out) {
  Bytes info(label.begin(), label.end());
  info.insert(info.end(), keys.begin(), keys.end());
  crypto::hkdf_sha256_expand(prk.span(), info, out);
}

// The three public keys must come in the order shower, scanner, response on both ends; swapping
// two of them yields different keys and the response would no longer open.
Keys derive(const crypto::hpke::Context& context, const crypto::X25519Private& agreed,
            const transcript::ChannelKey& shower_key, const transcript::ChannelKey& scanner_key,
            const transcript::ChannelKey& response_key) {
  SecretArray<crypto::hpke::kSecretSize> salt;
  context.export_secret(view(kTwoWayExport), salt.span());
  const crypto::HkdfPrk prk = crypto::hkdf_sha256_extract(salt.span(), agreed.span());

  Bytes keys;
  keys.reserve(3 * kKeyBytes);
  for (const auto* key : {&shower_key, &scanner_key, &response_key}) keys.insert(keys.end(), key->begin(), key->end());

  Keys out;
  expand(prk, kScannerToShowerKey, keys, out.scanner_to_shower.key.span());
  expand(prk, kScannerToShowerNonce, keys, out.scanner_to_shower.nonce.span());
  expand(prk, kShowerToScannerKey, keys, out.shower_to_scanner.key.span());
  expand(prk, kShowerToScannerNonce, keys, out.shower_to_scanner.nonce.span());
  expand(prk, kCheckCode, keys, out.check);
  return out;
}

// Copies without checking the length, so callers first make sure that the message has at least
// kKeyBytes bytes.
transcript::ChannelKey first_key(ByteView message) {
  transcript::ChannelKey key{};
  std::copy_n(message.begin(), kKeyBytes, key.begin());
  return key;
}

}  // namespace

Bytes aad(ByteView rendezvous, std::uint8_t tag) {
  Bytes out;
  out.reserve(rendezvous.size() + 3);
  // The length must fit in one byte. A rendezvous of 4 bytes gives 7 bytes in all: the length 4,
  // the 4 bytes, 0x01 and the tag.
  out.push_back(static_cast<std::uint8_t>(rendezvous.size()));
  out.insert(out.end(), rendezvous.begin(), rendezvous.end());
  out.push_back(0x01);
  out.push_back(tag);
  return out;
}

Bytes Channel::seal(ByteView aad, ByteView plaintext) { return seal_in(send_, aad, plaintext); }

std::optional<Bytes> Channel::open(ByteView aad, ByteView ciphertext) { return open_in(receive_, aad, ciphertext); }

ShowerChannel ShowerChannel::open() { return ShowerChannel(crypto::x25519_generate()); }

std::expected<ShowerChannel::Answered, AdmissionRefusal> ShowerChannel::answer(ByteView first_message,
                                                                               ByteView initiate_aad,
                                                                               ByteView response_aad) const {
  // A message of exactly 32 bytes passes this check and is then refused as Unauthentic, because
  // its empty ciphertext cannot open.
  if (first_message.size() < kKeyBytes) return std::unexpected(RefusalKind::Malformed);
  const transcript::ChannelKey enc = first_key(first_message);
  auto context = crypto::hpke::setup_base_recipient(enc, keys_, view(kChannelLabel));
  if (!context) return std::unexpected(RefusalKind::Unauthentic);
  const auto plaintext = context->open(initiate_aad, first_message.subspan(kKeyBytes));
  if (!plaintext || !equal(*plaintext, kInitiateText)) return std::unexpected(RefusalKind::Unauthentic);

  // Made anew for each answer and dropped on return, so answering the same first message twice
  // gives two different channels.
  const crypto::X25519KeyPair fresh = crypto::x25519_generate();
  crypto::X25519Private agreed;
  if (!crypto::x25519(fresh.secret, enc, agreed)) return std::unexpected(RefusalKind::Unauthentic);
  Keys keys = derive(*context, agreed, keys_.public_key, enc, fresh.public_key);

  Channel channel;
  channel.send_ = std::move(keys.shower_to_scanner);
  channel.receive_ = std::move(keys.scanner_to_shower);
  channel.check_ = keys.check;

  Bytes response(fresh.public_key.begin(), fresh.public_key.end());
  // Uses sequence number 0 of the sending direction, so the channel handed back seals its next
  // message with 1.
  const Bytes sealed = channel.seal(response_aad, view(kResponseText));
  response.insert(response.end(), sealed.begin(), sealed.end());
  return Answered{std::move(response), enc, std::move(channel)};
}

std::optional<ScannerChannel::Sent> ScannerChannel::send(const transcript::ChannelKey& shower_key,
                                                         ByteView initiate_aad) {
  // Generated here because its secret is needed again in take_answer. The shower derives with the
  // received enc and the scanner with this pair's public key, so the two must be the same bytes.
  crypto::X25519KeyPair ephemeral = crypto::x25519_generate();
  auto sender = crypto::hpke::setup_base_sender(shower_key, view(kChannelLabel), ephemeral);
  if (!sender) return std::nullopt;
  auto sealed = sender->context.seal(initiate_aad, view(kInitiateText));
  if (!sealed) return std::nullopt;
  Bytes first_message(sender->enc.begin(), sender->enc.end());
  first_message.insert(first_message.end(), sealed->begin(), sealed->end());
  return Sent{std::move(first_message), ScannerChannel(shower_key, std::move(ephemeral), std::move(sender->context))};
}

std::expected<Channel, AdmissionRefusal> ScannerChannel::take_answer(ByteView response,
                                                                     ByteView response_aad) const {
  if (response.size() < kKeyBytes) return std::unexpected(RefusalKind::Malformed);
  const transcript::ChannelKey response_key = first_key(response);
  crypto::X25519Private agreed;
  if (!crypto::x25519(ephemeral_.secret, response_key, agreed)) return std::unexpected(RefusalKind::Unauthentic);
  Keys keys = derive(context_, agreed, shower_key_, ephemeral_.public_key, response_key);

  // A new channel on each call, with both sequences at 0; a refused response therefore leaves
  // nothing behind in this object.
  Channel channel;
  // The mirror image of the assignment in ShowerChannel::answer: what one end sends with, the
  // other receives with.
  channel.send_ = std::move(keys.scanner_to_shower);
  channel.receive_ = std::move(keys.shower_to_scanner);
  channel.check_ = keys.check;
  // Opening the response shows that the other end derived the same keys, and moves the receiving
  // sequence to 1, where the shower's next message will be.
  const auto plaintext = channel.open(response_aad, response.subspan(kKeyBytes));
  if (!plaintext || !equal(*plaintext, kResponseText)) return std::unexpected(RefusalKind::Unauthentic);
  return channel;
}

}  // namespace tovanik::transport::admission::scan
