/*
 * Checks P-256 signatures over a message's SHA-256 digest and rewrites signatures into low form.
 * Verification accepts high and low s alike, so a caller that wants one accepted encoding must
 * also call ecdsa_p256_low_s. Normalising starts with that same test and edits the caller's bytes
 * in place.
 */
#include "transport/core/crypto/ecdsa_p256.h"

#include <gmp.h>
#include <nettle/bignum.h>
#include <nettle/dsa.h>
#include <nettle/ecdsa.h>

#include <algorithm>

#include "transport/core/crypto/p256_point.h"
#include "transport/core/crypto/sha256.h"

namespace tovanik::transport::crypto {

const std::array<std::uint8_t, 32> kP256Order = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

// n is odd, so n is twice this value plus 1. This value still counts as low, and the next one up
// maps onto it by n - s.
const std::array<std::uint8_t, 32> kP256HalfOrder = {
    0x7F, 0xFF, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xDE, 0x73, 0x7D, 0x56, 0xD3, 0x8B, 0xCF, 0x42, 0x79, 0xDC, 0xE5, 0x61, 0x7E, 0x31, 0x92, 0xA8};

namespace {

constexpr std::size_t kHalf = kEcdsaP256SignatureSize / 2;

}  // namespace

bool ecdsa_p256_verify(std::span<const std::uint8_t> public_point, std::span<const std::uint8_t> message,
                       std::span<const std::uint8_t> signature) {
  // Checked first because the imports below read 32 bytes each at fixed offsets.
  if (signature.size() != kEcdsaP256SignatureSize) return false;
  const auto point = P256Point::parse(public_point);
  if (!point) return false;
  const Sha256Digest digest = sha256(message);

  dsa_signature sig;
  dsa_signature_init(&sig);
  nettle_mpz_set_str_256_u(sig.r, kHalf, signature.data());
  nettle_mpz_set_str_256_u(sig.s, kHalf, signature.data() + kHalf);
  // ecdsa_verify itself refuses r or s outside [1, n-1].
  const bool ok = ecdsa_verify(point->get(), digest.size(), digest.data(), &sig) == 1;
  // The two integers own heap memory, so no return may come between init and clear.
  dsa_signature_clear(&sig);
  return ok;
}

bool ecdsa_p256_low_s(std::span<const std::uint8_t, kEcdsaP256SignatureSize> signature) {
  const auto s = signature.subspan<kHalf, kHalf>();
  // For big-endian arrays of equal length, byte order is numeric order. The negation makes s equal
  // to the half order count as low.
  return !std::lexicographical_compare(kP256HalfOrder.begin(), kP256HalfOrder.end(), s.begin(), s.end());
}

void ecdsa_p256_normalise_s(std::span<std::uint8_t, kEcdsaP256SignatureSize> signature) {
  if (ecdsa_p256_low_s(signature)) return;
  // s > floor(n/2): s = n - s by 32-byte big-endian subtraction. s may be at or above n (an invalid
  // signature); the result then wraps, and verification refuses it later.
  auto s = signature.subspan<kHalf, kHalf>();
  int borrow = 0;
  // Runs from the least significant byte. For 0x51 - 0x52, d is -1, so 255 is stored and 1 is
  // borrowed from the next byte.
  for (std::size_t i = kHalf; i-- > 0;) {
    int d = static_cast<int>(kP256Order[i]) - static_cast<int>(s[i]) - borrow;
    borrow = d < 0 ? 1 : 0;
    s[i] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
  }
}

}  // namespace tovanik::transport::crypto
