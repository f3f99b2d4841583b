#include "transport/core/crypto/p256_agreement.h"

#include <gmp.h>
#include <nettle/ecc-curve.h>
#include <nettle/ecc.h>

#include "transport/core/crypto/p256_point.h"
#include "transport/core/crypto/secret.h"
#include "transport/core/crypto/system_random.h"

namespace tovanik::transport::crypto {
namespace {

void wipe_mpz(mpz_t value) {
  const std::size_t limbs = mpz_size(value);
  if (limbs != 0) wipe(mpz_limbs_modify(value, static_cast<mp_size_t>(limbs)), limbs * sizeof(mp_limb_t));
}

}  // namespace

bool p256_agreement_succeeds(std::span<const std::uint8_t> uncompressed_point) {
  const auto peer = P256Point::parse(uncompressed_point);
  if (!peer) return false;

  const ecc_curve* curve = nettle_get_secp_256r1();
  ecc_scalar throwaway;
  ecc_scalar_init(&throwaway, curve);
  ecc_scalar_random(&throwaway, nullptr, system_random);

  ecc_point agreed;
  ecc_point_init(&agreed, curve);
  ecc_point_mul(&agreed, &throwaway, peer->get());

  // The curve has cofactor 1, so a point on it times a scalar in [1, n-1] is never the point at
  // infinity; nettle represents that as x = y = 0, which is what a failed agreement would yield.
  mpz_t x, y;
  mpz_init(x);
  mpz_init(y);
  ecc_point_get(&agreed, x, y);
  const bool ok = !(mpz_sgn(x) == 0 && mpz_sgn(y) == 0);

  // Wipe the scalar and the agreed value before the memory is returned.
  wipe_mpz(x);
  wipe_mpz(y);
  mpz_clear(x);
  mpz_clear(y);
  const auto limbs = static_cast<std::size_t>(ecc_size(curve));
  wipe(throwaway.p, limbs * sizeof(mp_limb_t));
  wipe(agreed.p, 2 * limbs * sizeof(mp_limb_t));
  ecc_scalar_clear(&throwaway);
  ecc_point_clear(&agreed);
  return ok;
}

}  // namespace tovanik::transport::crypto
