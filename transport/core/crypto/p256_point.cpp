/*
 * Turns a 65-byte uncompressed encoding into a nettle point and sees that its storage is cleared
 * once. The live_ flag travels with the limb storage: the object holding it set does the clearing,
 * and a moved-from object has nothing left to free.
 */
#include "transport/core/crypto/p256_point.h"

#include <gmp.h>
#include <nettle/bignum.h>
#include <nettle/ecc-curve.h>

namespace tovanik::transport::crypto {

P256Point::P256Point() {
  ecc_point_init(&point_, nettle_get_secp_256r1());
  live_ = true;
}

P256Point::P256Point(P256Point&& other) noexcept : point_(other.point_), live_(other.live_) {
  other.live_ = false;
  other.point_ = {};
}

P256Point& P256Point::operator=(P256Point&& other) noexcept {
  if (this != &other) {
    if (live_) ecc_point_clear(&point_);
    point_ = other.point_;
    live_ = other.live_;
    other.live_ = false;
    other.point_ = {};
  }
  return *this;
}

P256Point::~P256Point() {
  if (live_) ecc_point_clear(&point_);
}

std::optional<P256Point> P256Point::parse(std::span<const std::uint8_t> uncompressed) {
  // The size is tested first, so an empty span is never indexed.
  if (uncompressed.size() != kP256PointSize || uncompressed[0] != 0x04) return std::nullopt;
  mpz_t x, y;
  mpz_init(x);
  mpz_init(y);
  // The _u form reads unsigned big-endian bytes, so a set top bit cannot make a coordinate
  // negative.
  nettle_mpz_set_str_256_u(x, kP256ScalarSize, uncompressed.data() + 1);
  nettle_mpz_set_str_256_u(y, kP256ScalarSize, uncompressed.data() + 1 + kP256ScalarSize);
  P256Point point;
  // ecc_point_set refuses coordinates at or above the prime and points off the curve.
  const bool on_curve = ecc_point_set(&point.point_, x, y) == 1;
  mpz_clear(x);
  mpz_clear(y);
  if (!on_curve) return std::nullopt;
  return point;
}

}  // namespace tovanik::transport::crypto
