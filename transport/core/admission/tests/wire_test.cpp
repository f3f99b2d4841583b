/*
 * Pins the envelope, scan code and signed message codecs to exact bytes, and to the kind of
 * refusal that bad input gets. Encoders are compared with literal hex, then decoders run over
 * tables whose rows hold either a decoded value or a refusal. Small builders make the inputs that
 * depend on a size or depth, so that limits are tried on both sides of the boundary. Many rows
 * break two rules at once, which fixes the order in which the decoders check.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <variant>

#include "transport/core/admission/envelope.h"
#include "transport/core/admission/scan_code.h"
#include "transport/core/admission/signed_message.h"
#include "transport/core/admission/tests/test_keys.h"
#include "transport/core/admission/wire_limits.h"

namespace tovanik::transport::admission::wire {
namespace {

using testing::hex;

// Holds 0 to 31, so all bytes differ and a key that is shifted, reversed or cut short cannot
// compare equal.
std::array<std::uint8_t, 32> counting_key() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

TEST(EnvelopeEncoding, KnownBytes) {
  // 08 01 is version 1 and 10 01 is flow 1. The tag 52 is 10 * 8 + 2, field 10 with a length, and
  // its two bytes 08 02 are the code in field 1.
  EXPECT_EQ(encode(1, Cancel{2}), hex("0801 1001 5202 0802"));
  // A zero code is left out, but the empty body is still written, since its tag is what tells the
  // decoder which message this is.
  EXPECT_EQ(encode(1, Cancel{0}), hex("0801 1001 5200"));
  // A negative int32 is a ten-byte varint, sign extended.
  EXPECT_EQ(encode(1, Cancel{-1}), hex("0801 1001 520b 08ffffffffffffffffff01"));
  EXPECT_EQ(encode(1, Initiate{}), hex("0801 1001 1a00"));
  EXPECT_EQ(encode(1, Sealed{{0xaa, 0xbb}}), hex("0801 1001 2a04 0a02aabb"));
  // The length 0e is 14: three bytes for 0a0101, one for the tag 10 and ten for the varint of -2.
  EXPECT_EQ(encode(1, Start{{0x01}, -2}), hex("0801 1001 320e 0a0101 10feffffffffffffffff01"));
  // The empty first member is left out, so the body starts directly at field 2.
  EXPECT_EQ(encode(1, Mac{{}, {0x07}}), hex("0801 1001 4a03 120107"));
  // Flow 0 is the default and is left out.
  EXPECT_EQ(encode(0, Key{}), hex("0801 4200"));
}

TEST(EnvelopeEncoding, EveryBodyRoundTrips) {
  // The codes cover both ends of the encoding: 0 is omitted and must read back as 0, while
  // negative values, down to the smallest int32, take ten bytes and must regain their sign.
  const Body bodies[] = {Initiate{{1, 2, 3}}, Response{{4}},   Sealed{{5, 6}},     Start{{7}, 123},
                         Start{{}, -2147483647 - 1}, Accept{{8}}, Key{{9, 10}}, Mac{{11}, {12}},
                         Cancel{7},               Cancel{0},       Cancel{-1}};
  for (const auto& body : bodies) {
    const auto decoded = decode(encode(kScanFlow, body), kScanFlow);
    // Stops the test before the dereference below. The index printed is the position of the body
    // type in the variant.
    ASSERT_TRUE(decoded.has_value()) << body.index();
    EXPECT_EQ(*decoded, body);
  }
}

TEST(EnvelopeDecoding, Table) {
  // The variant decides which way a row is judged: a Body means decoding must succeed, a refusal
  // means it must fail with that kind.
  struct Case {
    const char* name;
    std::string hex_input;
    std::variant<Body, AdmissionRefusal> expected;
  };
  const auto malformed = AdmissionRefusal(RefusalKind::Malformed);
  // A parse error outranks a wrong version, which outranks a wrong flow; a missing body counts
  // only after the version check, as the empty input row shows. Group tags are two-byte varints:
  // a3 01 is 163 = 20 * 8 + 3, the start of group 20, and a4 01 is its end. In the 32-bit version
  // row, 81 80 80 80 10 is 2^32 + 1, which truncates to 1.
  const Case cases[] = {
      {"empty input reads version 0", "", RefusalKind::UnsupportedVersion},
      {"no body", "0801 1001", malformed},
      {"version 2", "0802 1001 5200", RefusalKind::UnsupportedVersion},
      {"version 2 whatever the flow", "0802 1002 5200", RefusalKind::UnsupportedVersion},
      {"other flow", "0801 1002 5200", RefusalKind::OtherFlow},
      {"absent flow reads 0", "0801 5200", RefusalKind::OtherFlow},
      {"well-formed Start", "0801 1001 3205 0a01aa 1005", Body(Start{{0xaa}, 5})},
      {"Start with starter as bytes", "0801 1001 3203 120100", malformed},
      {"version as bytes", "0a0101 1001 5200", malformed},
      {"body member as varint", "0801 1001 5000", malformed},
      {"field number 0", "0801 1001 5200 0000", malformed},
      {"wire type 6", "0801 1001 5200 0e", malformed},
      {"wire type 7", "0801 1001 5200 0f", malformed},
      {"truncated length", "0801 1001 5205 08", malformed},
      {"truncated varint", "0801 10", malformed},
      {"varint over ten bytes", "08ffffffffffffffffffff01 1001 5200", malformed},
      {"tag over 32 bits", "0801 1001 5200 808080808001", malformed},
      {"unknown varint field skipped", "0801 1001 5200 f80107", Body(Cancel{0})},
      {"unknown fixed32/fixed64/bytes skipped", "0801 1001 5200 9d0101020304 990101020304050607 08 9a0102aabb",
       Body(Cancel{0})},
      {"unknown group skipped", "0801 1001 5200 a301 0801 ab01 ac01 a401", Body(Cancel{0})},
      {"group closed by another number", "0801 1001 5200 a301 ac01", malformed},
      {"end group without start", "0801 1001 5200 a401", malformed},
      {"unterminated group", "0801 1001 5200 a301 0801", malformed},
      {"unknown field inside a body", "0801 1001 5204 0803 1807", Body(Cancel{3})},
      {"later oneof member replaces", "0801 1001 1a02 0a00 5202 0803", Body(Cancel{3})},
      {"earlier oneof member replaced", "0801 1001 5202 0803 1a03 0a01aa", Body(Initiate{{0xaa}})},
      {"same member merges", "0801 1001 4a03 0a01aa 4a03 1201bb", Body(Mac{{0xaa}, {0xbb}})},
      {"repeated scalar: last wins", "0802 0801 1001 5200", Body(Cancel{0})},
      {"version read as 32 bits", "0881808080 10 1001 5200", Body(Cancel{0})},
      {"negative cancel code", "0801 1001 520b 08ffffffffffffffffff01", Body(Cancel{-1})},
      {"nested length beyond its parent", "0801 1001 5203 120501", malformed},
  };
  for (const auto& c : cases) {
    const auto got = decode(hex(c.hex_input), kScanFlow);
    if (const auto* body = std::get_if<Body>(&c.expected)) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << text_of(got.error());
      EXPECT_EQ(*got, *body) << c.name;
    } else {
      // Must be fatal, because calling error() on a result that holds a value is undefined.
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), std::get<AdmissionRefusal>(c.expected)) << c.name << ": " << text_of(got.error());
    }
  }
}

// Appends balanced groups of field 20 to a valid Cancel envelope, so depth is the one thing that
// can get the result refused.
Bytes nested_groups(int depth) {
  Bytes out = hex("0801 1001 5200");
  for (int i = 0; i < depth; ++i) out.insert(out.end(), {0xa3, 0x01});
  for (int i = 0; i < depth; ++i) out.insert(out.end(), {0xa4, 0x01});
  return out;
}

TEST(EnvelopeDecoding, NestingLimitIsOneHundred) {
  EXPECT_TRUE(decode(nested_groups(100), kScanFlow).has_value());
  EXPECT_EQ(decode(nested_groups(101), kScanFlow).error(), RefusalKind::Malformed);
  // This input is 6 + 4 * 100000 = 400006 bytes, under the envelope size limit, so the refusal has
  // to come from the nesting limit. A parser that recursed through all levels first could exhaust
  // the stack.
  EXPECT_EQ(decode(nested_groups(100000), kScanFlow).error(), RefusalKind::Malformed);
}

// Holds only while both lengths lie between 16384 and 2097151, the range of a three-byte varint.
// The size check inside reports a caller that leaves that range.
Bytes envelope_of_size(std::size_t size) {
  // version, flow, then Sealed whose length prefixes take three bytes each at this size.
  const std::size_t ciphertext = size - 4 - 1 - 3 - 1 - 3;
  Sealed sealed{Bytes(ciphertext, 0x5a)};
  Bytes out = encode(kScanFlow, sealed);
  EXPECT_EQ(out.size(), size);
  return out;
}

TEST(EnvelopeDecoding, SizeLimitIsOneMebibyte) {
  const Bytes at_limit = envelope_of_size(kMaxEnvelopeBytes);
  const auto taken = decode(at_limit, kScanFlow);
  ASSERT_TRUE(taken.has_value());
  // The 12 bytes are 4 for version and flow, then a tag and a three-byte length for the body and
  // again for the ciphertext: 1048576 - 12 = 1048564.
  EXPECT_EQ(std::get<Sealed>(*taken).ciphertext.size(), kMaxEnvelopeBytes - 12);

  // One byte more is refused before parsing: a well-formed envelope of 1048577 bytes, and one that
  // would otherwise be UnsupportedVersion.
  EXPECT_EQ(decode(envelope_of_size(kMaxEnvelopeBytes + 1), kScanFlow).error(), RefusalKind::Malformed);
  EXPECT_EQ(decode(Bytes(kMaxEnvelopeBytes + 1, 0), kScanFlow).error(), RefusalKind::Malformed);
  // At exactly the limit the parser does run. It fails on the first tag, so the result is
  // Malformed although no version was read.
  EXPECT_EQ(decode(Bytes(kMaxEnvelopeBytes, 0), kScanFlow).error(), RefusalKind::Malformed);  // field 0
}

TEST(ScanCodeEncoding, KnownBytes) {
  const auto key = counting_key();
  // The whole is 6 + 32 + 4 + 4 = 46 bytes. In the tail, 22 02 introduces the two rendezvous
  // bytes, and e0 a7 12 is 96 + 39 * 128 + 18 * 16384 = 300000.
  Bytes expected = hex("0801 1002 1a20");
  expected.insert(expected.end(), key.begin(), key.end());
  const Bytes tail = hex("2202 6162 28e0a712");
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(encode_scan_code(2, key, hex("6162"), 300000), expected);
  EXPECT_EQ(expected.size(), 46u);

  // The key is written even when all zero; empty rendezvous and zero expiry are left out.
  Bytes zero_key = hex("0801 1001 1a20");
  zero_key.resize(zero_key.size() + 32, 0);
  EXPECT_EQ(encode_scan_code(1, {}, {}, 0), zero_key);
}

TEST(ScanCodeDecoding, Table) {
  const auto key = counting_key();
  struct Case {
    const char* name;
    Bytes input;
    std::variant<ScanCode, AdmissionRefusal> expected;
  };
  // Writes the key field by hand so that its length can be wrong. The length is a single byte, so
  // key_size must stay below 128; with 32 the content equals counting_key().
  auto with_key = [&](const char* prefix, std::size_t key_size, const char* suffix) {
    Bytes out = hex(prefix);
    out.push_back(0x1a);
    out.push_back(static_cast<std::uint8_t>(key_size));
    for (std::size_t i = 0; i < key_size; ++i) out.push_back(static_cast<std::uint8_t>(i));
    const Bytes tail = hex(suffix);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  // The two rendezvous values sit on either side of the limit of 255: 80 02 is 0 + 2 * 128 = 256,
  // and ff 01 is 127 + 128 = 255. Both are otherwise valid, so length alone separates them.
  Bytes long_rendezvous = with_key("0801 1001", 32, "");
  long_rendezvous.insert(long_rendezvous.end(), {0x22, 0x80, 0x02});
  long_rendezvous.resize(long_rendezvous.size() + 256, 'r');
  Bytes max_rendezvous = with_key("0801 1001", 32, "");
  max_rendezvous.insert(max_rendezvous.end(), {0x22, 0xff, 0x01});
  max_rendezvous.resize(max_rendezvous.size() + 255, 'r');

  const auto malformed = AdmissionRefusal(RefusalKind::Malformed);
  // Fixes the order of checks: a wire error (the stray tag 0f) beats the version, and the version
  // beats the key length, so a version 2 code with a 31-byte key is UnsupportedVersion. An absent
  // shower reads as 0 and is refused like 3.
  const Case cases[] = {
      {"shown by a grant", with_key("0801 1002", 32, "2202 6162 28e0a712"), ScanCode{2, key, {'a', 'b'}, 300000}},
      {"empty input", {}, RefusalKind::UnsupportedVersion},
      {"version 2", with_key("0802 1001", 32, ""), RefusalKind::UnsupportedVersion},
      {"version 2 with a short key", with_key("0802 1001", 31, ""), RefusalKind::UnsupportedVersion},
      {"decode error beats version", with_key("0802 1001", 32, "0f"), malformed},
      {"shower 3", with_key("0801 1003", 32, ""), malformed},
      {"shower absent", with_key("0801", 32, ""), malformed},
      {"31-byte key", with_key("0801 1001", 31, ""), malformed},
      {"33-byte key", with_key("0801 1001", 33, ""), malformed},
      {"no key", hex("0801 1001"), malformed},
      {"key as varint", hex("0801 1001 1801"), malformed},
      {"256-byte rendezvous", long_rendezvous, malformed},
      {"255-byte rendezvous", max_rendezvous, ScanCode{1, key, Bytes(255, 'r'), 0}},
      {"expiry absent is 0", with_key("0801 1001", 32, ""), ScanCode{1, key, {}, 0}},
      {"largest expiry", with_key("0801 1001", 32, "28ffffffffffffffffff01"),
       ScanCode{1, key, {}, 18446744073709551615ull}},
      {"unknown field skipped", with_key("0801 1001", 32, "3001"), ScanCode{1, key, {}, 0}},
  };
  for (const auto& c : cases) {
    const auto got = decode_scan_code(c.input);
    if (const auto* want = std::get_if<ScanCode>(&c.expected)) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << text_of(got.error());
      EXPECT_EQ(*got, *want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), std::get<AdmissionRefusal>(c.expected)) << c.name;
    }
  }
}

TEST(SignedMessage, RoundTripAndEmpty) {
  const Signed message{{1, 2, 3}, Bytes(64, 9)};
  const auto decoded = decode_signed(encode_signed(message));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, message);

  // Empty input is a valid message with both members empty, so a successful decode does not show
  // that a signature is present.
  const auto empty = decode_signed({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->presentation.empty());
  EXPECT_TRUE(empty->signature.empty());

  EXPECT_EQ(decode_signed(hex("0801")).error(), RefusalKind::Malformed);  // presentation as varint
  // The length promises five bytes and one follows.
  EXPECT_EQ(decode_signed(hex("0a05 01")).error(), RefusalKind::Malformed);
  EXPECT_EQ(encode_signed({}), Bytes{});
}

}  // namespace
}  // namespace tovanik::transport::admission::wire
