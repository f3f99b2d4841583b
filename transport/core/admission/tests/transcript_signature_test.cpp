/*
 * Pins the exact bytes both sides sign, then how a side checks its own signature and the peer's.
 * The signed transcript covers both keys, the rendezvous, the signer's kind and its encoded
 * presentation, so a change in one of these spoils the signature. The two checks differ on
 * purpose: take_signature accepts a high s and stores the low form, while peer refuses it. Errors
 * in the own signature leave the exchange open, and peer returns a refusal.
 */
#include <gtest/gtest.h>

#include <string>

#include "transport/core/admission/side.h"
#include "transport/core/admission/tests/test_keys.h"
#include "transport/core/admission/transcript.h"
#include "transport/core/admission/wire_presentation_check.h"

namespace tovanik::transport::admission {
namespace {

using testing::hex;
using testing::make_grant;
using testing::make_offer;
using testing::SigningKey;

// The two keys get different fill bytes so that swapping them would change the expected layout.
transcript::Parts sample_parts(Bytes rendezvous) {
  transcript::Parts parts;
  parts.shower_key.fill(0x11);
  parts.scanner_key.fill(0x22);
  parts.rendezvous = std::move(rendezvous);
  return parts;
}

// Builds the expected bytes by hand: a label, then numbers of four bytes with the high byte first,
// and a length before each key, the rendezvous and the presentation.
TEST(Transcript, LayoutWithEmptyRendezvous) {
  const Bytes presentation = {0xaa, 0xbb, 0xcc};
  const Bytes t = transcript::transcript(1, 2, sample_parts({}), presentation);
  // The explicit length 29 keeps the closing zero byte, which a string_view made from the literal
  // alone would drop.
  Bytes expected = testing::bytes_of(std::string_view("TOVANIK_ADMISSION_TRANSCRIPT\0", 29));
  const Bytes numbers = hex("00000001 00000001 00000002 00000020");
  expected.insert(expected.end(), numbers.begin(), numbers.end());
  expected.insert(expected.end(), 32, 0x11);
  const Bytes second = hex("00000020");
  expected.insert(expected.end(), second.begin(), second.end());
  expected.insert(expected.end(), 32, 0x22);
  // An empty rendezvous still writes its length of zero, so the fields after it stay unambiguous.
  const Bytes tail = hex("00000000 00000003 aabbcc");
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(t, expected);
  // 121 is the fixed part: 29 for the label, 12 for three numbers, 36 for each key with its
  // length, and 4 each for the lengths of the rendezvous and the presentation.
  EXPECT_EQ(t.size(), 121u + presentation.size());
  EXPECT_EQ(Bytes(t.begin() + 113, t.begin() + 117), hex("00000000"));
}

// A presentation of 300 bytes needs two bytes of its length, 0x012c, which shows the byte order.
// The rendezvous length sits at 113, its two bytes at 117, the presentation length at 119 and the
// presentation at 123.
TEST(Transcript, OffsetsWithRendezvous) {
  const Bytes presentation(300, 0x5a);
  const Bytes t = transcript::transcript(1, 1, sample_parts({'a', 'b'}), presentation);
  ASSERT_EQ(t.size(), 121u + 2 + 300);
  EXPECT_EQ(t[28], 0);
  EXPECT_EQ(Bytes(t.begin() + 37, t.begin() + 41), hex("00000001"));  // the signer's kind
  EXPECT_EQ(Bytes(t.begin() + 113, t.begin() + 119), hex("00000002 6162"));
  EXPECT_EQ(Bytes(t.begin() + 119, t.begin() + 123), hex("0000012c"));
  EXPECT_EQ(t[123], 0x5a);
  // The two sides of one exchange sign different transcripts: kind and presentation differ.
  EXPECT_NE(t, transcript::transcript(1, 2, sample_parts({'a', 'b'}), presentation));
}

// The key pair's public point is the long-term key in the side's own offer, which is the key its
// signature must verify against. Sides made here with a transcript share the same one, so one
// signature fits them all.
class OwnSignature : public ::testing::Test {
 protected:
  side::Side make_side(bool with_transcript = true) {
    auto side = side::Side::create(1, make_offer(key.public_point()), 1000, 300000);
    // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_TRUE(side.has_value());
    if (with_transcript) side->set_transcript(sample_parts({'r'}));
    return std::move(*side);
  }
  // Valid only while the exchange runs and after set_transcript, since both optionals are read
  // unchecked.
  static Bytes transcript_of(const side::Side& side) { return *side.own()->transcript; }

  SigningKey key;
};

// For ECDSA both (r, s) and (r, n - s) verify, and a signer may produce either. Each form gets a
// new side because a signature is taken only once.
TEST_F(OwnSignature, LowAndHighFormsAreBothAcceptedAndStoredLow) {
  side::Side probe = make_side();
  const Bytes t = transcript_of(probe);
  const Bytes low = key.sign_low(t);
  const Bytes high = SigningKey::flip_s(low);
  ASSERT_NE(low, high);
  for (const Bytes& given : {low, high}) {
    side::Side side = make_side();
    ASSERT_EQ(transcript_of(side), t);
    ASSERT_TRUE(side.take_signature(given).has_value());
    EXPECT_EQ(Bytes(side.own()->signature->begin(), side.own()->signature->end()), low);
    EXPECT_EQ(side.step(next::Message{}).next, AdmissionNext(next::Message{}));
  }
}

TEST_F(OwnSignature, CallerErrorsLeaveTheExchangeAsItWas) {
  side::Side side = make_side();
  const Bytes t = transcript_of(side);
  const Bytes good = key.sign_low(t);
  SigningKey other;
  Bytes tampered = good;
  // Changes one bit of r, which fills the first 32 bytes, and leaves s alone.
  tampered[10] ^= 0x40;

  // Covers wrong lengths (63, 65 and 0 bytes), another key, a damaged r, another message, and r
  // and s out of range at both ends: zero, and all ones, which is above the order.
  const Bytes bad[] = {Bytes(good.begin(), good.end() - 1), [&] {
                         Bytes b = good;
                         b.push_back(0);
                         return b;
                       }(),
                       Bytes{}, other.sign_low(t), tampered, key.sign_low(testing::bytes_of("something else")),
                       Bytes(64, 0), Bytes(64, 0xff)};
  for (const auto& signature : bad) {
    const auto result = side.take_signature(signature);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), AdmissionError::Kind::SignatureDoesNotVerify);
    EXPECT_FALSE(side.has_signature());
    EXPECT_EQ(side.step(next::Message{}).next, AdmissionNext(next::Sign{t}));  // still asks
  }
  // The same side accepts the good signature after eight failures, so failed tries are not counted
  // against it.
  ASSERT_TRUE(side.take_signature(good).has_value());
  // A second signature is not asked for, even a good one.
  EXPECT_EQ(side.take_signature(good).error().kind(), AdmissionError::Kind::NotAsked);
}

// Whether a signature is wanted is decided before its length or content: 3 bytes and 64 bytes give
// the same error.
TEST_F(OwnSignature, NotAskedBeforeTheTranscriptAndAfterTheEnd) {
  side::Side early = make_side(/*with_transcript=*/false);
  EXPECT_EQ(early.take_signature(Bytes(64, 1)).error().kind(), AdmissionError::Kind::NotAsked);
  EXPECT_EQ(early.take_signature(Bytes(3, 1)).error().kind(), AdmissionError::Kind::NotAsked);

  side::Side ended = make_side();
  // Signed while the exchange is still running, so the signature is good and only the end can
  // explain the error.
  const Bytes good = key.sign_low(transcript_of(ended));
  ended.refuse(RefusalKind::Cancelled);
  EXPECT_EQ(ended.take_signature(good).error().kind(), AdmissionError::Kind::NotAsked);
}

class PeerCheck : public ::testing::Test {
 protected:
  // This side presents an offer; the peer presents a grant signed with `peer_key`.
  side::Side side = side::Side::create(1, make_offer(testing::p256_generator()), 0, 300000).value();
  // The order of these members matters: each initialiser below uses ones declared above it, and
  // members are built in that order.
  SigningKey peer_key;
  Grant grant = make_grant(peer_key.public_point(), 2);
  Bytes grant_bytes = wire::encode_presentation(grant).value();
  transcript::Parts parts = sample_parts({'x', 'y'});

  // The default kind 2 is that of a grant; passing 1 gives what the peer would sign for an offer.
  Bytes peer_transcript(const Bytes& presentation, std::uint8_t kind = 2) const {
    return transcript::transcript(1, kind, parts, presentation);
  }
};

TEST_F(PeerCheck, GoodSignatureGivesThePresentation) {
  const auto result = side.peer(parts, grant_bytes, peer_key.sign_low(peer_transcript(grant_bytes)));
  ASSERT_TRUE(result.has_value()) << text_of(result.error());
  EXPECT_EQ(*result, Presentation(grant));
}

TEST_F(PeerCheck, RefusalTable) {
  const Bytes low = peer_key.sign_low(peer_transcript(grant_bytes));
  // Only s is replaced, in bytes 32 to 63. Half the order is still a low value and fails as a
  // signature, while one more is already high. Adding 1 to the last byte alone works because that
  // byte is not 0xff.
  Bytes half_plus_one = low;
  std::copy(crypto::kP256HalfOrder.begin(), crypto::kP256HalfOrder.end(), half_plus_one.begin() + 32);
  half_plus_one[63] += 1;
  Bytes half = low;
  std::copy(crypto::kP256HalfOrder.begin(), crypto::kP256HalfOrder.end(), half.begin() + 32);
  transcript::Parts other_parts = parts;
  other_parts.rendezvous = {'x', 'z'};

  struct Case {
    const char* name;
    Bytes presentation;
    Bytes signature;
    const transcript::Parts* parts;
    RefusalKind refusal;
  };
  // The last two entries are Malformed although their signature does not match either, so a
  // presentation that cannot be decoded is reported ahead of a bad signature.
  const Case cases[] = {
      {"high s is not normalised for a peer", grant_bytes, SigningKey::flip_s(low), &parts, RefusalKind::BadSignature},
      {"s = n/2 + 1", grant_bytes, half_plus_one, &parts, RefusalKind::BadSignature},
      {"s = n/2 but not a signature of this", grant_bytes, half, &parts, RefusalKind::BadSignature},
      {"63 bytes", grant_bytes, Bytes(low.begin(), low.end() - 1), &parts, RefusalKind::BadSignature},
      {"65 bytes", grant_bytes, [&] { Bytes b = low; b.push_back(0); return b; }(), &parts,
       RefusalKind::BadSignature},
      {"empty signature", grant_bytes, {}, &parts, RefusalKind::BadSignature},
      {"another rendezvous", grant_bytes, low, &other_parts, RefusalKind::BadSignature},
      {"signed as an offer", grant_bytes, peer_key.sign_low(peer_transcript(grant_bytes, 1)), &parts,
       RefusalKind::BadSignature},
      {"empty presentation", {}, low, &parts, RefusalKind::Malformed},
      {"undecodable presentation", hex("0f"), low, &parts, RefusalKind::Malformed},
  };
  for (const auto& c : cases) {
    // One side serves all entries: the refusal is handed back as a result, and earlier ones do not
    // affect later checks.
    const auto result = side.peer(*c.parts, c.presentation, c.signature);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), AdmissionRefusal(c.refusal)) << c.name;
  }
}

// This side presents an offer, so the peer must present a grant. The signature is made properly
// for kind 1, which leaves the equal kinds as the only reason to refuse.
TEST_F(PeerCheck, SameKindIsRoleMismatchEvenWhenTheSignatureIsGood) {
  const Offer offer = make_offer(peer_key.public_point(), "other");
  const Bytes offer_bytes = wire::encode_presentation(offer).value();
  const auto result = side.peer(parts, offer_bytes, peer_key.sign_low(peer_transcript(offer_bytes, 1)));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), AdmissionRefusal(RefusalKind::RoleMismatch));
}

TEST_F(PeerCheck, TheReceivedBytesAreWhatIsVerified) {
  // A peer whose encoder adds an unknown field still verifies when it signed those very bytes.
  Bytes unusual = grant_bytes;
  unusual.insert(unusual.end(), {0x78, 0x05});  // field 15, varint 5
  const auto result = side.peer(parts, unusual, peer_key.sign_low(peer_transcript(unusual)));
  ASSERT_TRUE(result.has_value());
  // Decoding drops the unknown field, so the result equals the plain grant; encoding it again
  // would lose two bytes and could not be used for the check.
  EXPECT_EQ(*result, Presentation(grant));
  // ...and a signature over the local re-encoding does not cover them.
  EXPECT_EQ(side.peer(parts, unusual, peer_key.sign_low(peer_transcript(grant_bytes))).error(),
            AdmissionRefusal(RefusalKind::BadSignature));
}

}  // namespace
}  // namespace tovanik::transport::admission
