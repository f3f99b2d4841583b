// Test-only key material: P-256 signing keys (nettle) and Ed25519 public keys, with helpers to make
// valid presentations. Signing lives here because the admission machines never sign.
#pragma once

#include <gmp.h>
#include <nettle/bignum.h>
#include <nettle/dsa.h>
#include <nettle/ecc-curve.h>
#include <nettle/ecc.h>
#include <nettle/ecdsa.h>
#include <nettle/eddsa.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/testing/hex.h"
#include "transport/core/admission/bytes.h"
#include "transport/core/admission/presentation.h"
#include "transport/core/crypto/ecdsa_p256.h"
#include "transport/core/crypto/sha256.h"
#include "transport/core/crypto/system_random.h"

namespace tovanik::transport::admission::testing {

using common::testing::hex;

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

class SigningKey {
 public:
  SigningKey() {
    ecc_point_init(&pub_, nettle_get_secp_256r1());
    ecc_scalar_init(&key_, nettle_get_secp_256r1());
    ecdsa_generate_keypair(&pub_, &key_, nullptr, crypto::system_random);
  }
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  ~SigningKey() {
    ecc_point_clear(&pub_);
    ecc_scalar_clear(&key_);
  }

  // The 65-byte uncompressed public point.
  Bytes public_point() const {
    mpz_t x, y;
    mpz_inits(x, y, nullptr);
    ecc_point_get(&pub_, x, y);
    Bytes out(65, 0);
    out[0] = 0x04;
    nettle_mpz_get_str_256(32, out.data() + 1, x);
    nettle_mpz_get_str_256(32, out.data() + 33, y);
    mpz_clears(x, y, nullptr);
    return out;
  }

  // r || s over SHA-256(message), as nettle makes it (s may be high or low).
  Bytes sign(ByteView message) const {
    const auto digest = crypto::sha256(message);
    dsa_signature sig;
    dsa_signature_init(&sig);
    ecdsa_sign(&key_, nullptr, crypto::system_random, digest.size(), digest.data(), &sig);
    Bytes out(64, 0);
    nettle_mpz_get_str_256(32, out.data(), sig.r);
    nettle_mpz_get_str_256(32, out.data() + 32, sig.s);
    dsa_signature_clear(&sig);
    return out;
  }

  // The same signature in low form (s <= n/2) and in high form (s > n/2).
  Bytes sign_low(ByteView message) const {
    Bytes sig = sign(message);
    crypto::ecdsa_p256_normalise_s(std::span<std::uint8_t, 64>(sig.data(), 64));
    return sig;
  }
  Bytes sign_high(ByteView message) const { return flip_s(sign_low(message)); }

  // (r, n - s).
  static Bytes flip_s(Bytes sig) {
    int borrow = 0;
    for (std::size_t i = 32; i-- > 0;) {
      int d = static_cast<int>(crypto::kP256Order[i]) - static_cast<int>(sig[32 + i]) - borrow;
      borrow = d < 0 ? 1 : 0;
      sig[32 + i] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
    }
    return sig;
  }

 private:
  ecc_point pub_;
  ecc_scalar key_;
};

// A valid Ed25519 public key derived from a random seed.
inline Bytes ed25519_public_key() {
  std::array<std::uint8_t, 32> seed{};
  crypto::fill_random(seed);
  Bytes out(32, 0);
  ed25519_sha512_public_key(out.data(), seed.data());
  return out;
}

// The first public key of RFC 8032's test vectors.
inline Bytes rfc8032_public_key() {
  return hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}

// The P-256 base point: a valid long-term key whose private key no test needs.
inline Bytes p256_generator() {
  return hex("04"
             "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296"
             "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5");
}

inline Offer make_offer(const Bytes& long_term_key, std::string name = "laptop") {
  return Offer{NodeKeys{long_term_key, rfc8032_public_key()}, std::move(name)};
}

inline Grant make_grant(const Bytes& long_term_key, std::size_t machines = 1) {
  Grant grant{long_term_key, {}};
  for (std::size_t i = 0; i < machines; ++i)
    grant.machines.push_back(Machine{NodeKeys{p256_generator(), rfc8032_public_key()},
                                     {"https://relay.example/"}, "machine " + std::to_string(i)});
  return grant;
}

}  // namespace tovanik::transport::admission::testing
