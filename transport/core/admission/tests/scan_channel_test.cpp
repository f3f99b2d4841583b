// The scan-code channel on its own: associated data and check-code arithmetic, both ends agreeing,
// the directions kept apart, and every way a first message or a response can be refused. The
// one-way part is also driven from a plain RFC 9180 sender (crypto::hpke) to show the showing side
// takes standard HPKE.
#include <gtest/gtest.h>

#include <string>

#include "transport/core/admission/scan_channel.h"
#include "transport/core/admission/tests/test_keys.h"
#include "transport/core/crypto/hpke.h"

namespace tovanik::transport::admission::scan {
namespace {

using testing::bytes_of;

// The view borrows the text's memory, so it must not outlive the string it was made from.
ByteView view(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

const Bytes kRendezvous = bytes_of("room-7");

TEST(ScanChannel, AssociatedDataLayout) {
  // The layout is a length byte, the rendezvous, a 0x01 byte and the tag character. An empty
  // rendezvous still writes its zero length, so the tag cannot be mistaken for part of a
  // rendezvous.
  EXPECT_EQ(aad({}, kTagInitiate), (Bytes{0x00, 0x01, '1'}));
  EXPECT_EQ(aad(bytes_of("ab"), kTagFromShower), (Bytes{0x02, 'a', 'b', 0x01, '4'}));
  // 255 is the largest length one byte can hold. The total is 1 + 255 + 1 + 1 = 258, with the
  // rendezvous at 1 to 255 and the 0x01 byte at index 256.
  const Bytes longest(255, 0x5a);
  const Bytes out = aad(longest, kTagFromScanner);
  ASSERT_EQ(out.size(), 258u);
  EXPECT_EQ(out.front(), 0xFF);
  EXPECT_EQ(out[256], 0x01);
  EXPECT_EQ(out.back(), '3');
}

TEST(ScanChannel, CheckCodeArithmetic) {
  struct Case {
    std::uint8_t a, b, code;
  };
  // The expected codes follow a % 9 + 1 for the tens and b % 10 for the units. For {17, 3} that is
  // 8 + 1 = 9 and 3, giving 93; for {255, 255} it is 3 + 1 = 4 and 5, giving 45.
  for (const Case c : {Case{0, 0, 10}, Case{8, 9, 99}, Case{255, 255, 45}, Case{9, 10, 10}, Case{17, 3, 93}})
    EXPECT_EQ(check_code(c.a, c.b), c.code) << int(c.a) << "," << int(c.b);
  // All 65536 pairs are tried, because the code must always have two digits without a leading
  // zero.
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b) {
      const int code = check_code(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b));
      ASSERT_TRUE(code >= 10 && code <= 99);
    }
}

struct Established {
  Channel shower;
  Channel scanner;
};

// Runs moves 1 to 4 with fresh keys.
Established establish(Bytes* first_message = nullptr, Bytes* response = nullptr) {
  ShowerChannel waiting = ShowerChannel::open();
  // The scanning side needs only the public key from the code and the associated data, so its
  // first message is made without any reply from the showing side.
  auto sent = ScannerChannel::send(waiting.public_key(), aad(kRendezvous, kTagInitiate));
  EXPECT_TRUE(sent);
  // The message is a 32-byte public key, the encrypted fixed text and a 16-byte authentication
  // tag.
  EXPECT_EQ(sent->first_message.size(), 32u + kInitiateText.size() + 16u);
  // The scanner's key travels in the clear at the front of the message. The showing side takes it
  // from there, which is why both ends can compare it below.
  EXPECT_TRUE(std::equal(sent->channel.scanner_key().begin(), sent->channel.scanner_key().end(),
                         sent->first_message.begin()));
  auto answered = waiting.answer(sent->first_message, aad(kRendezvous, kTagInitiate), aad(kRendezvous, kTagResponse));
  // The ASSERT macros return without a value, so they cannot be used in this function, which
  // returns the channels.
  EXPECT_TRUE(answered);
  EXPECT_EQ(answered->scanner_key, sent->channel.scanner_key());
  EXPECT_EQ(answered->response.size(), 32u + kResponseText.size() + 16u);
  auto taken = sent->channel.take_answer(answered->response, aad(kRendezvous, kTagResponse));
  EXPECT_TRUE(taken);
  if (first_message) *first_message = sent->first_message;
  if (response) *response = answered->response;
  // Both channels are moved out, which leaves `answered` and `taken` without usable ones.
  return Established{std::move(answered->channel), std::move(*taken)};
}

TEST(ScanChannel, BothEndsAgreeAndTheDirectionsStayApart) {
  Established c = establish();
  EXPECT_EQ(c.shower.check_bytes(), c.scanner.check_bytes());
  EXPECT_EQ(c.shower.check_code(), c.scanner.check_code());

  const Bytes message = bytes_of("a signed presentation");
  const Bytes aad_same = aad(kRendezvous, kTagFromScanner);
  // The same plaintext and associated data from both ends: equal ciphertexts would mean a shared
  // key and nonce.
  const Bytes from_scanner = c.scanner.seal(aad_same, message);
  const Bytes from_shower = c.shower.seal(aad_same, message);
  EXPECT_NE(from_scanner, from_shower);
  // Neither end opens what it sealed itself.
  Established d = establish();
  const Bytes own = d.scanner.seal(aad_same, message);
  EXPECT_FALSE(d.scanner.open(aad_same, own));
  // The open refused just above was on the scanner's side and does not disturb the shower, which
  // still reads the message.
  EXPECT_EQ(d.shower.open(aad_same, own), message);
  // The tag is part of the associated data: a "3" message does not open as "4".
  const Bytes reply = d.shower.seal(aad(kRendezvous, kTagFromShower), message);
  EXPECT_FALSE(d.scanner.open(aad(kRendezvous, kTagFromScanner), reply));
  // The same reply opens after the attempt with the wrong tag, so a failed open must leave the
  // channel able to read the next message.
  EXPECT_EQ(d.scanner.open(aad(kRendezvous, kTagFromShower), reply), message);
  // Another channel yields other check bytes (almost surely) and opens nothing of this one.
  EXPECT_FALSE(c.scanner.open(aad(kRendezvous, kTagFromShower), reply));
}

TEST(ScanChannel, FirstMessageRefusals) {
  Bytes first;
  // Keeps a valid first message made for a different code's key, used in the "for another code"
  // row.
  establish(&first);
  ShowerChannel waiting = ShowerChannel::open();
  const Bytes a1 = aad(kRendezvous, kTagInitiate);
  const Bytes a2 = aad(kRendezvous, kTagResponse);

  // Made by a plain RFC 9180 sender to this code's key, with any plaintext.
  auto standard = [&](std::string_view plaintext, ByteView with_aad) {
    const auto ephemeral = crypto::x25519_generate();
    auto sender = crypto::hpke::setup_base_sender(waiting.public_key(), view(kChannelLabel), ephemeral);
    Bytes out(sender->enc.begin(), sender->enc.end());
    const Bytes sealed = *sender->context.seal(with_aad, view(plaintext));
    out.insert(out.end(), sealed.begin(), sealed.end());
    return out;
  };
  const std::string text(kInitiateText);
  Bytes tampered = standard(text, a1);
  // Index 40 lies past the 32-byte key, so the change hits the ciphertext and not the key.
  tampered[40] ^= 0x04;

  struct Case {
    const char* name;
    Bytes message;
    std::optional<RefusalKind> refusal;
  };
  // Fewer than 32 bytes cannot hold a key and are Malformed; from 32 on the message splits and
  // fails as Unauthentic. The rows with one byte more or less are correctly encrypted, so they
  // show that the opened text must equal the fixed one exactly.
  const Case cases[] = {
      {"standard HPKE sender", standard(text, a1), std::nullopt},
      {"empty", {}, RefusalKind::Malformed},
      {"31 bytes", Bytes(31, 9), RefusalKind::Malformed},
      {"exactly 32 bytes", Bytes(32, 9), RefusalKind::Unauthentic},
      {"small-order key", Bytes(32 + 50, 0), RefusalKind::Unauthentic},
      {"one byte more", standard(text + "X", a1), RefusalKind::Unauthentic},
      {"one byte less", standard(text.substr(1), a1), RefusalKind::Unauthentic},
      {"other rendezvous", standard(text, aad(bytes_of("room-8"), kTagInitiate)), RefusalKind::Unauthentic},
      {"other tag", standard(text, a2), RefusalKind::Unauthentic},
      {"tampered", tampered, RefusalKind::Unauthentic},
      {"for another code", first, RefusalKind::Unauthentic},
  };
  for (const Case& c : cases) {
    // One waiting channel serves every row, and its first row succeeds, so neither an accepted nor
    // a refused message changes how the next is judged.
    auto answered = waiting.answer(c.message, a1, a2);
    if (c.refusal) {
      ASSERT_FALSE(answered) << c.name;
      EXPECT_EQ(answered.error(), *c.refusal) << c.name;
    } else {
      EXPECT_TRUE(answered) << c.name;
    }
  }
}

TEST(ScanChannel, ResponseRefusalsAndUnusableCodeKey) {
  const Bytes a1 = aad(kRendezvous, kTagInitiate);
  const Bytes a2 = aad(kRendezvous, kTagResponse);
  ShowerChannel waiting = ShowerChannel::open();
  auto sent = ScannerChannel::send(waiting.public_key(), a1);
  ASSERT_TRUE(sent);
  auto answered = waiting.answer(sent->first_message, a1, a2);
  ASSERT_TRUE(answered);
  Bytes tampered = answered->response;
  tampered[40] ^= 0x80;
  Bytes other_key = answered->response;
  // The altered key still has the right length, so the refusal has to come from the failed
  // decryption and not from a length check.
  other_key[0] ^= 0x01;
  Bytes zero_key = answered->response;
  std::fill(zero_key.begin(), zero_key.begin() + 32, 0);
  Bytes other_response;
  // This response is genuine but belongs to other keys, which the scanner must notice although its
  // associated data is the same.
  establish(nullptr, &other_response);

  struct Case {
    const char* name;
    Bytes response;
    // A view into a1 or a2, both of which outlive the table.
    ByteView with_aad;
    RefusalKind refusal;
  };
  const Case cases[] = {
      {"31 bytes", Bytes(answered->response.begin(), answered->response.begin() + 31), a2, RefusalKind::Malformed},
      {"key only", Bytes(answered->response.begin(), answered->response.begin() + 32), a2, RefusalKind::Unauthentic},
      {"tampered ciphertext", tampered, a2, RefusalKind::Unauthentic},
      {"tampered key", other_key, a2, RefusalKind::Unauthentic},
      {"small-order key", zero_key, a2, RefusalKind::Unauthentic},
      {"wrong tag", answered->response, a1, RefusalKind::Unauthentic},
      {"another exchange's response", other_response, a2, RefusalKind::Unauthentic},
  };
  for (const Case& c : cases) {
    auto taken = sent->channel.take_answer(c.response, c.with_aad);
    ASSERT_FALSE(taken) << c.name;
    EXPECT_EQ(taken.error(), c.refusal) << c.name;
  }
  // After all the refusals the real response is still accepted by the same object, so a refused
  // response must not use up the scanner's state.
  EXPECT_TRUE(sent->channel.take_answer(answered->response, a2));

  // A code whose key is a small-order point cannot be sent to.
  EXPECT_FALSE(ScannerChannel::send(transcript::ChannelKey{}, a1));
}

}  // namespace
}  // namespace tovanik::transport::admission::scan
