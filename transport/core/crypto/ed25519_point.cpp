#include "transport/core/crypto/ed25519_point.h"

#include <gmp.h>

#include <array>

namespace tovanik::transport::crypto {
namespace {

// Field arithmetic modulo p = 2^255 - 19 with GMP; the constants are built once per call, which is
// cheap next to the modular inversion and the Legendre symbol.
struct Field {
  mpz_t p, d;
  Field() {
    mpz_init(p);
    mpz_ui_pow_ui(p, 2, 255);
    mpz_sub_ui(p, p, 19);
    // d = -121665 / 121666 mod p
    mpz_t denominator;
    mpz_init_set_ui(denominator, 121666);
    mpz_init_set_ui(d, 121665);
    mpz_neg(d, d);
    mpz_invert(denominator, denominator, p);
    mpz_mul(d, d, denominator);
    mpz_mod(d, d, p);
    mpz_clear(denominator);
  }
  ~Field() {
    mpz_clear(p);
    mpz_clear(d);
  }
};

}  // namespace

bool ed25519_point_decodes(std::span<const std::uint8_t> encoded) {
  if (encoded.size() != kEd25519PublicKeySize) return false;
  std::array<std::uint8_t, kEd25519PublicKeySize> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = encoded[i];
  const bool sign = (bytes[31] & 0x80) != 0;
  bytes[31] &= 0x7F;

  Field field;
  mpz_t y, y2, u, v, x2;
  mpz_inits(y, y2, u, v, x2, nullptr);
  // Little-endian 32 bytes: order -1, size 1, endian 0.
  mpz_import(y, bytes.size(), -1, 1, 0, 0, bytes.data());

  bool ok = false;
  if (mpz_cmp(y, field.p) < 0) {
    mpz_mul(y2, y, y);
    mpz_mod(y2, y2, field.p);
    mpz_sub_ui(u, y2, 1);  // u = y^2 - 1
    mpz_mod(u, u, field.p);
    mpz_mul(v, field.d, y2);  // v = d y^2 + 1
    mpz_add_ui(v, v, 1);
    mpz_mod(v, v, field.p);
    // v is never 0 (d is not a square modulo p), but a failed inversion must not pass as success.
    if (mpz_invert(v, v, field.p) != 0) {
      mpz_mul(x2, u, v);
      mpz_mod(x2, x2, field.p);
      if (mpz_sgn(x2) == 0) {
        ok = !sign;  // x = 0 has no negative twin
      } else {
        ok = mpz_legendre(x2, field.p) == 1;
      }
    }
  }
  mpz_clears(y, y2, u, v, x2, nullptr);
  return ok;
}

}  // namespace tovanik::transport::crypto
