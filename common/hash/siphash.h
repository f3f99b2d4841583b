// SipHash-1-3: one compression round per 8-byte block and three finalisation rounds, with a 128-bit key
// given as two 64-bit halves. Used where a short, stable fingerprint of a byte string is stored and compared
// later (cursor positions), not for hash tables that face untrusted keys with a fixed key.
//
// The result for keys (0, 0) equals what the reference interpreter of a widespread scripting language prints
// for `hash(bytes)` with its hash seed fixed to 0, which the tests use as the oracle.
// Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace common::hash {

class SipHash13 {
 public:
  SipHash13(std::uint64_t k0, std::uint64_t k1);
  // Appends bytes; any split of the input gives the same result.
  void write(std::string_view bytes);
  void write_byte(std::uint8_t byte);
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t m);
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;     // pending bytes, little-endian
  std::uint32_t tail_len_ = 0;  // 0..7
  std::uint64_t length_ = 0;
};

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

}  // namespace common::hash
