// Known-answer tests of the channel primitives: HKDF (RFC 5869), X25519 (RFC 7748) and HPKE base
// mode (RFC 9180, appendix A.2.1: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, ChaCha20Poly1305), step
// by step from the derived key pairs to the encryptions and exports; plus the failure paths.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/testing/hex.h"
#include "transport/core/crypto/chacha20_poly1305.h"
#include "transport/core/crypto/hkdf_sha256.h"
#include "transport/core/crypto/hpke.h"
#include "transport/core/crypto/x25519.h"

namespace tovanik::transport::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

using common::testing::hex;
// Copies a span or array into a vector, since std::span has no equality operator for EXPECT_EQ to
// use.
template <class Span>
Bytes bytes_of(const Span& span) {
  return Bytes(span.begin(), span.end());
}
Bytes text(std::string_view t) { return {t.begin(), t.end()}; }
// The text must decode to at most 32 bytes, the size of the destination; a shorter value leaves
// zeros at the end.
std::array<std::uint8_t, 32> key32(std::string_view h) {
  std::array<std::uint8_t, 32> out{};
  const Bytes b = hex(h);
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

TEST(Hkdf, Rfc5869CaseOne) {
  const Bytes ikm(22, 0x0b);
  const HkdfPrk prk = hkdf_sha256_extract(hex("000102030405060708090a0b0c"), ikm);
  EXPECT_EQ(bytes_of(prk.span()), hex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5"));
  // The size of okm sets how much is expanded. 42 bytes need two SHA-256 blocks, 32 bytes from the
  // first and 10 from the second, so the chaining between blocks is covered too.
  Bytes okm(42);
  hkdf_sha256_expand(prk.span(), hex("f0f1f2f3f4f5f6f7f8f9"), okm);
  EXPECT_EQ(okm, hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
}

TEST(X25519, Rfc7748AgreementAndSmallOrderPoint) {
  const auto alice = x25519_from_private(key32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  const auto bob = x25519_from_private(key32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  EXPECT_EQ(bytes_of(alice.public_key), hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(bytes_of(bob.public_key), hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  // Each side combines its own secret with the other's public key, and both directions must reach
  // the same published value.
  X25519Private ab, ba;
  ASSERT_TRUE(x25519(alice.secret, bob.public_key, ab));
  ASSERT_TRUE(x25519(bob.secret, alice.public_key, ba));
  const Bytes shared = hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(bytes_of(ab.span()), shared);
  EXPECT_EQ(bytes_of(ba.span()), shared);

  // u = 0 and u = 1 are of small order: the agreement is all zeros and must be refused.
  const std::array<std::uint8_t, 32> zero{};
  std::array<std::uint8_t, 32> one{};
  one[0] = 1;
  X25519Private out;
  EXPECT_FALSE(x25519(alice.secret, zero, out));
  EXPECT_FALSE(x25519(alice.secret, one, out));
  // The refusal is reported by the return value; the output buffer holds only zeros, so a caller
  // that ignored the result would be using a known value as its key.
  EXPECT_EQ(bytes_of(out.span()), Bytes(32, 0));
}

TEST(ChaCha20Poly1305, RoundTripAndEveryTamperFails) {
  const auto key = key32("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const std::array<std::uint8_t, 12> nonce{7, 0, 0, 0, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
  const Bytes aad = hex("50515253c0c1c2c3c4c5c6c7");
  const Bytes plaintext = text("Ladies and Gentlemen of the class of '99");
  const Bytes sealed = chacha20_poly1305_seal(key, nonce, aad, plaintext);
  ASSERT_EQ(sealed.size(), plaintext.size() + kChaChaPolyTagSize);
  EXPECT_EQ(chacha20_poly1305_open(key, nonce, aad, sealed), plaintext);
  // The 40 text bytes and the 16-byte tag give 56 positions, so the flips reach the ciphertext as
  // well as the tag.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    Bytes tampered = sealed;
    tampered[i] ^= 0x01;
    EXPECT_FALSE(chacha20_poly1305_open(key, nonce, aad, tampered)) << i;
  }
  Bytes other_aad = aad;
  // The associated data is not part of the sealed bytes, yet the tag covers it, so changing one
  // bit must fail although the sealed message is intact.
  other_aad.back() ^= 0x80;
  EXPECT_FALSE(chacha20_poly1305_open(key, nonce, other_aad, sealed));
  EXPECT_FALSE(chacha20_poly1305_open(key, nonce, aad, Bytes(sealed.begin(), sealed.end() - 1)));
  // Fifteen bytes cannot hold the 16-byte tag, so there is no valid ciphertext length to work out
  // from this input.
  EXPECT_FALSE(chacha20_poly1305_open(key, nonce, aad, Bytes(15, 0)));
  // An empty plaintext still carries a tag.
  const Bytes empty = chacha20_poly1305_seal(key, nonce, {}, {});
  EXPECT_EQ(empty.size(), kChaChaPolyTagSize);
  // Comparing with an empty vector separates a successful open of nothing from a failed open,
  // which returns no value.
  EXPECT_EQ(chacha20_poly1305_open(key, nonce, {}, empty), Bytes{});
}

// RFC 9180, A.2.1.
struct Vector {
  Bytes info = hex("4f6465206f6e2061204772656369616e2055726e");
  Bytes ikm_e = hex("909a9b35d3dc4713a5e72a4da274b55d3d3821a37e5d099e74a647db583a904b");
  Bytes pk_em = hex("1afa08d3dec047a643885163f1180476fa7ddb54c6a8029ea33f95796bf2ac4a");
  Bytes sk_em = hex("f4ec9b33b792c372c1d2c2063507b684ef925b8c75a42dbcbf57d63ccd381600");
  Bytes ikm_r = hex("1ac01f181fdf9f352797655161c58b75c656a6cc2716dcb66372da835542e1df");
  Bytes pk_rm = hex("4310ee97d88cc1f088a5576c77ab0cf5c3ac797f3d95139c6c84b5429c59662a");
  Bytes sk_rm = hex("8057991eef8f1f1af18f4a9491d16a1ce333f695d4db8e38da75975c4478e0fb");
  // The same bytes as pk_em, because in this KEM the encapsulated value is the ephemeral public
  // key itself.
  Bytes enc = hex("1afa08d3dec047a643885163f1180476fa7ddb54c6a8029ea33f95796bf2ac4a");
  Bytes shared_secret = hex("0bb6202e9deea7bd6d04b1f90d84b28bfff86969887a6487502c23681ad6ccda");
  Bytes key_schedule_context = hex(
      "00431df6cd95e11ff49d7013563baf7f11588c75a6611ee2a4404a49306ae4cfc5b69c5718a60cc5876c358d3f7fc31ddb598503f6"
      "7be58ea1e798c0bb19eb9796");
  Bytes secret = hex("5b91a9d7700eb95d3494d6050e41a1c799f041d1610f40f2c4b5d7f4fb1e67b4");
  Bytes key = hex("ad2744de8e17f4ebba575b3f5f5a8fa1f69c2a07f6e7500bc60ca6e3e3ec1c91");
  Bytes base_nonce = hex("5c4d98150661b848853b547f");
  Bytes exporter_secret = hex("a3b191af09f9883c5e9c636b55b6a1e038ec9e5ff6a8d290d9e4e875da01443a");
  // 29 bytes long, so each ciphertext in the table below has 45 bytes with its tag.
  Bytes plaintext = hex("4265617574792069732074727574682c20747275746820626561757479");
};

// One published message. The text fields are hex and are decoded where they are used, which lets
// the table be constexpr.
struct Encryption {
  std::uint64_t sequence;
  std::string_view aad;
  std::string_view ciphertext;
};
// Rows must stay in ascending order of sequence, because the test walks them with one forward
// cursor. The step from 255 to 256 matters: RFC 9180 XORs the big-endian sequence number into the
// base nonce, which ends in 547f here, so the endings are 5480 and then 557f, and the change
// reaches a second byte.
constexpr Encryption kEncryptions[] = {
    {0, "436f756e742d30",
     "1c5250d8034ec2b784ba2cfd69dbdb8af406cfe3ff938e131f0def8c8b60b4db21993c62ce81883d2dd1b51a28"},
    {1, "436f756e742d31",
     "6b53c051e4199c518de79594e1c4ab18b96f081549d45ce015be002090bb119e85285337cc95ba5f59992dc98c"},
    {2, "436f756e742d32",
     "71146bd6795ccc9c49ce25dda112a48f202ad220559502cef1f34271e0cb4b02b4f10ecac6f48c32f878fae86b"},
    {4, "436f756e742d34",
     "63357a2aa291f5a4e5f27db6baa2af8cf77427c7c1a909e0b37214dd47db122bb153495ff0b02e9e54a50dbe16"},
    {255, "436f756e742d323535",
     "18ab939d63ddec9f6ac2b60d61d36a7375d2070c9b683861110757062c52b8880a5f6b3936da9cd6c23ef2a95c"},
    {256, "436f756e742d323536",
     "7a4a13e9ef23978e2c520fd4d2e757514ae160cd0cd05e556ef692370ca53076214c0c40d4c728d6ed9e727a5b"},
};

struct Export {
  std::string_view context;
  std::string_view value;
};
constexpr Export kExports[] = {
    {"", "4bbd6243b8bb54cec311fac9df81841b6fd61f56538a775e7c80a9f40160606e"},
    {"00", "8c1df14732580e5501b00f82b10a1647b40713191b7c1240ac80e2b68808ba69"},
    {"54657374436f6e74657874", "5acb09211139c43b3090489a9da433e8a30ee7188ba8b0a9a1ccf0c229283e53"},
};

// Follows the vector in the order of the protocol: key pairs, encapsulation, key schedule,
// messages and exports. Each intermediate value is compared before later steps depend on it, so
// the first failing check shows which step went wrong.
TEST(Hpke, Rfc9180BaseModeX25519ChaChaVector) {
  const Vector v;
  // The ephemeral pair is derived from the vector's input and not drawn at random; otherwise enc
  // and everything computed from it would differ on each run.
  const auto ephemeral = hpke::derive_key_pair(v.ikm_e);
  const auto recipient = hpke::derive_key_pair(v.ikm_r);
  EXPECT_EQ(bytes_of(ephemeral.public_key), v.pk_em);
  EXPECT_EQ(bytes_of(ephemeral.secret.span()), v.sk_em);
  EXPECT_EQ(bytes_of(recipient.public_key), v.pk_rm);
  EXPECT_EQ(bytes_of(recipient.secret.span()), v.sk_rm);

  auto encapsulated = hpke::encap(recipient.public_key, ephemeral);
  ASSERT_TRUE(encapsulated);
  EXPECT_EQ(bytes_of(encapsulated->enc), v.enc);
  EXPECT_EQ(bytes_of(encapsulated->shared_secret.span()), v.shared_secret);
  // The recipient has only enc and its own key pair to work with, and must still arrive at the
  // sender's shared secret.
  auto decapsulated = hpke::decap(encapsulated->enc, recipient);
  ASSERT_TRUE(decapsulated);
  EXPECT_EQ(bytes_of(decapsulated->span()), v.shared_secret);

  EXPECT_EQ(hpke::key_schedule_context(v.info), v.key_schedule_context);
  EXPECT_EQ(bytes_of(hpke::schedule_secret(encapsulated->shared_secret).span()), v.secret);

  // The setup functions repeat the steps checked above from the same inputs, so both contexts must
  // hold the vector's key, base nonce and exporter secret.
  auto sender = hpke::setup_base_sender(recipient.public_key, v.info, ephemeral);
  ASSERT_TRUE(sender);
  EXPECT_EQ(bytes_of(sender->enc), v.enc);
  auto receiver = hpke::setup_base_recipient(sender->enc, recipient, v.info);
  ASSERT_TRUE(receiver);
  // Pointers are used because a Context holds SecretArray members and so cannot be copied.
  for (const hpke::Context* context : {&sender->context, &*receiver}) {
    EXPECT_EQ(bytes_of(context->key()), v.key);
    EXPECT_EQ(bytes_of(context->base_nonce()), v.base_nonce);
    EXPECT_EQ(bytes_of(context->exporter_secret()), v.exporter_secret);
  }

  // Both contexts walk the sequence numbers; the vector lists a selection of them.
  std::size_t next = 0;
  // A context has no way to jump to a sequence number, so unlisted messages such as 3 are sealed
  // and opened as well. Skipping one would leave later messages with the wrong nonce.
  for (std::uint64_t sequence = 0; sequence <= 256; ++sequence) {
    const Bytes aad = text("Count-" + std::to_string(sequence));
    auto sealed = sender->context.seal(aad, v.plaintext);
    ASSERT_TRUE(sealed);
    // The cursor moves on only after a match: at sequence 3 it already points at the row for 4 and
    // waits there.
    if (next < std::size(kEncryptions) && kEncryptions[next].sequence == sequence) {
      EXPECT_EQ(aad, hex(kEncryptions[next].aad));
      EXPECT_EQ(*sealed, hex(kEncryptions[next].ciphertext)) << sequence;
      ++next;
    }
    // Opening inside the loop keeps the receiver in step, as it advances by one for each message
    // it accepts.
    EXPECT_EQ(receiver->open(aad, *sealed), v.plaintext) << sequence;
  }
  // Shows that each row was reached; without this a row out of order would be passed over
  // silently.
  EXPECT_EQ(next, std::size(kEncryptions));

  for (const Export& e : kExports) {
    // The buffer size is the requested export length. Exporting is const and leaves the sequence
    // number alone, so it works the same after 257 messages as before the first.
    Bytes from_sender(32), from_receiver(32);
    sender->context.export_secret(hex(e.context), from_sender);
    receiver->export_secret(hex(e.context), from_receiver);
    EXPECT_EQ(from_sender, hex(e.value)) << e.context;
    EXPECT_EQ(from_receiver, hex(e.value)) << e.context;
  }
}

TEST(Hpke, FailuresLeaveTheSequenceAndRefuseUnusableKeys) {
  const Vector v;
  const auto ephemeral = hpke::derive_key_pair(v.ikm_e);
  const auto recipient = hpke::derive_key_pair(v.ikm_r);
  auto sender = hpke::setup_base_sender(recipient.public_key, v.info, ephemeral);
  auto receiver = hpke::setup_base_recipient(sender->enc, recipient, v.info);
  ASSERT_TRUE(sender && receiver);

  const Bytes aad = text("Count-0");
  // Sealed at sequence 0. This one message serves the failed opens, the successful one and the
  // replay below.
  const Bytes sealed = *sender->context.seal(aad, v.plaintext);
  Bytes tampered = sealed;
  // Byte 3 lies in the ciphertext part, ahead of the tag.
  tampered[3] ^= 0x20;
  EXPECT_FALSE(receiver->open(aad, tampered));
  // The sealed bytes are intact here; only the associated data differs from what was sealed.
  EXPECT_FALSE(receiver->open(text("Count-1"), sealed));
  EXPECT_EQ(receiver->sequence(), 0u);  // failed opens do not advance
  // This succeeds because the failed attempts left the receiver at 0. If they advanced it, one
  // forged message would put the two sides out of step for good.
  EXPECT_EQ(receiver->open(aad, sealed), v.plaintext);
  EXPECT_EQ(receiver->sequence(), 1u);
  EXPECT_FALSE(receiver->open(aad, sealed));  // the same message again: wrong nonce

  // Another info gives other keys.
  auto other = hpke::setup_base_recipient(sender->enc, recipient, text("another info"));
  ASSERT_TRUE(other);
  // The enc and the recipient key are unchanged, so the shared secret is too; the difference comes
  // from info alone, through the key schedule context.
  EXPECT_NE(bytes_of(other->key()), v.key);

  const std::array<std::uint8_t, 32> zero{};
  // The value refused in the X25519 test has to be refused here as well: encap and decap return
  // nothing, and both setup functions must pass that on and not build a context.
  EXPECT_FALSE(hpke::setup_base_sender(zero, v.info, ephemeral));
  EXPECT_FALSE(hpke::setup_base_recipient(zero, recipient, v.info));
}

}  // namespace
}  // namespace tovanik::transport::crypto
