/*
 * Checks the hash, signature, point and wiping primitives against published values and edge
 * inputs. The P-256 tests share one set of constants: a public key, its signature in high and low
 * form, and the curve generator as a second valid point that did not sign. Several negative cases
 * change one byte or the length of an input that passes, so a failure points at a single rule.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/testing/hex.h"
#include "transport/core/crypto/ecdsa_p256.h"
#include "transport/core/crypto/ed25519_point.h"
#include "transport/core/crypto/p256_agreement.h"
#include "transport/core/crypto/p256_point.h"
#include "transport/core/crypto/secret.h"
#include "transport/core/crypto/sha256.h"

namespace tovanik::transport::crypto {
namespace {

using common::testing::hex;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The P-256 / SHA-256 example of RFC 6979 (A.2.5), message "sample". Its s is above n/2.
const std::vector<std::uint8_t> kPublic =
    hex("04"
        "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6"
        "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299");
const std::vector<std::uint8_t> kHighSignature =
    hex("EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716"
        "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8");
// The same r, with s replaced by n - s. In the last byte, 0x51 - 0xA8 borrows and gives 0xA9.
const std::vector<std::uint8_t> kLowSignature =
    hex("EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716"
        "0834E36AD29A83BF2BC9385E491D6099C8FDF9D1ED67AA7EA5F51F93782857A9");
const std::vector<std::uint8_t> kGenerator =
    hex("04"
        "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296"
        "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5");

TEST(Sha256, KnownAnswers) {
  const auto abc = sha256(bytes("abc"));
  EXPECT_EQ(std::vector<std::uint8_t>(abc.begin(), abc.end()),
            hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  const auto empty = sha256({});
  EXPECT_EQ(std::vector<std::uint8_t>(empty.begin(), empty.end()),
            hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

TEST(EcdsaP256, VerifiesBothFormsOfAKnownSignature) {
  EXPECT_TRUE(ecdsa_p256_verify(kPublic, bytes("sample"), kHighSignature));
  // Negating s only mirrors the point computed during verification, which keeps its x coordinate,
  // so both forms satisfy the ECDSA equation.
  EXPECT_TRUE(ecdsa_p256_verify(kPublic, bytes("sample"), kLowSignature));
  EXPECT_FALSE(ecdsa_p256_verify(kPublic, bytes("samplf"), kLowSignature));
  // The generator is a valid public point, so this rejection has to come from the signature check
  // and not from a malformed key.
  EXPECT_FALSE(ecdsa_p256_verify(kGenerator, bytes("sample"), kLowSignature));

  auto tampered = kLowSignature;
  tampered[5] ^= 1;
  EXPECT_FALSE(ecdsa_p256_verify(kPublic, bytes("sample"), tampered));
  EXPECT_FALSE(ecdsa_p256_verify(kPublic, bytes("sample"), std::span(kLowSignature).first(63)));
  auto longer = kLowSignature;
  longer.push_back(0);
  EXPECT_FALSE(ecdsa_p256_verify(kPublic, bytes("sample"), longer));
  EXPECT_FALSE(ecdsa_p256_verify(std::span(kPublic).first(64), bytes("sample"), kLowSignature));

  std::vector<std::uint8_t> zero(64, 0);
  // ECDSA requires r and s to lie in [1, n-1], so zeros are out of range whatever the message is.
  EXPECT_FALSE(ecdsa_p256_verify(kPublic, bytes("sample"), zero));
}

TEST(EcdsaP256, LowFormAndNormalisation) {
  std::array<std::uint8_t, 64> sig{};
  std::copy(kHighSignature.begin(), kHighSignature.end(), sig.begin());
  EXPECT_FALSE(ecdsa_p256_low_s(sig));
  ecdsa_p256_normalise_s(sig);
  EXPECT_TRUE(ecdsa_p256_low_s(sig));
  EXPECT_EQ(std::vector<std::uint8_t>(sig.begin(), sig.end()), kLowSignature);
  ecdsa_p256_normalise_s(sig);  // already low: unchanged
  EXPECT_EQ(std::vector<std::uint8_t>(sig.begin(), sig.end()), kLowSignature);

  // s exactly floor(n/2) is low; one more is not.
  std::copy(kP256HalfOrder.begin(), kP256HalfOrder.end(), sig.begin() + 32);
  EXPECT_TRUE(ecdsa_p256_low_s(sig));
  // The order n ends in 0x2551, so floor(n/2) ends in 0xA8; adding one gives 0xA9 with no carry
  // into the byte before.
  sig[63] += 1;
  EXPECT_FALSE(ecdsa_p256_low_s(sig));
  ecdsa_p256_normalise_s(sig);  // n - (floor(n/2) + 1) = floor(n/2)
  EXPECT_TRUE(std::equal(kP256HalfOrder.begin(), kP256HalfOrder.end(), sig.begin() + 32));
}

TEST(P256Point, ParsesOnlyUncompressedPointsOnTheCurve) {
  EXPECT_TRUE(P256Point::parse(kGenerator).has_value());
  EXPECT_TRUE(P256Point::parse(kPublic).has_value());

  auto off_curve = kGenerator;
  // Changes the last byte of y from 0xF5 to 0xF4. Only y and p - y fit a given x, so the point
  // leaves the curve.
  off_curve[64] ^= 1;
  auto compressed_prefix = kGenerator;
  // The coordinates stay valid and the length stays 65, so only the prefix check can refuse this
  // one.
  compressed_prefix[0] = 0x02;
  std::vector<std::uint8_t> zeros(65, 0);
  // With the right prefix, (0, 0) gets as far as the curve equation and fails there, because the
  // curve's constant term is not zero.
  zeros[0] = 0x04;
  // x = p (at the prime) with any y is refused rather than reduced.
  auto x_at_prime = hex("04FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF"
                        "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5");
  for (const auto& key : {off_curve, compressed_prefix, zeros, x_at_prime,
                          std::vector<std::uint8_t>(kGenerator.begin(), kGenerator.end() - 1)}) {
    EXPECT_FALSE(P256Point::parse(key).has_value());
    // The agreement parses its input before it does any arithmetic, so it must refuse whatever the
    // parser refuses.
    EXPECT_FALSE(p256_agreement_succeeds(key));
  }
  EXPECT_TRUE(p256_agreement_succeeds(kGenerator));
  EXPECT_TRUE(p256_agreement_succeeds(kPublic));
}

TEST(Ed25519Point, DecodesAsRfc8032Says) {
  struct Case {
    const char* name;
    std::string key;
    bool decodes;
  };
  // Keys are little-endian: 60 digits are the 30 middle bytes, with one byte written on each side.
  // The prime 2^255 - 19 is therefore ed, ff thirty times, 7f, and y = -1 starts with ec. The top
  // bit of the last byte is the sign of x, which turns 7f into ff or 00 into 80; it is invalid
  // when x is 0, as zero has no negative.
  const std::string ff30(60, 'f');
  const Case cases[] = {
      {"rfc8032 test 1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", true},
      {"rfc8032 test 2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", true},
      {"rfc8032 test 3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", true},
      {"identity y=1", "01" + std::string(62, '0'), true},
      {"y=1 with sign bit (x=0 negative)", "01" + std::string(60, '0') + "80", false},
      {"y=-1, x=0", "ec" + ff30 + "7f", true},
      {"y=-1 with sign bit", "ec" + ff30 + "ff", false},
      {"y=2 has no x", "02" + std::string(62, '0'), false},
      {"y=3 has an x", "03" + std::string(62, '0'), true},
      {"y=3 negative x", "03" + std::string(60, '0') + "80", true},
      {"y=p non-canonical", "ed" + ff30 + "7f", false},
      {"y=p+1 non-canonical", "ee" + ff30 + "7f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ed25519_point_decodes(hex(c.key)), c.decodes) << c.name;
  EXPECT_FALSE(ed25519_point_decodes(std::vector<std::uint8_t>(31, 0)));
  EXPECT_FALSE(ed25519_point_decodes(std::vector<std::uint8_t>(33, 0)));
}

TEST(Secret, ContainersWipeOnClearAndMove) {
  SecretArray<4> a;
  // A non-zero fill is needed, as the constructor already zeroes the array and a missing wipe
  // would otherwise go unnoticed.
  std::fill(a.data(), a.data() + 4, 0xAB);
  SecretArray<4> b(std::move(a));
  EXPECT_EQ(a.data()[0], 0);
  EXPECT_EQ(b.data()[3], 0xAB);
  b.clear();
  EXPECT_EQ(b.data()[3], 0);

  std::vector<std::uint8_t> raw = {1, 2, 3};
  SecretBytes s(raw);
  // Taken before the move to show that the buffer itself changes owner. No second copy of the
  // secret is made, so there is none to wipe in the source.
  std::uint8_t* storage = s.data();
  SecretBytes t(std::move(s));
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(t.data(), storage);
  t.clear();
  EXPECT_TRUE(t.empty());
}

}  // namespace
}  // namespace tovanik::transport::crypto
