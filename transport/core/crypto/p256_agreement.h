// P-256 key agreement with a throwaway key, used to decide whether a public point is usable.
//
// A key is taken as a valid long-term P-256 public key when an ECDH agreement between a freshly
// generated private key and it succeeds; the agreed value is wiped and discarded. Thread-safe.
#pragma once

#include <cstdint>
#include <span>

namespace tovanik::transport::crypto {

bool p256_agreement_succeeds(std::span<const std::uint8_t> uncompressed_point);

}  // namespace tovanik::transport::crypto
