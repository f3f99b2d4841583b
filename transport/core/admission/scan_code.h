// The scan code: what the showing device shows and the scanning device scans.
//
//   ScanCode { 1 version: uint32 (always 1); 2 shower: uint32 (kind number 1 offer, 2 grant);
//              3 key: bytes (32, always written); 4 rendezvous: bytes (<= 255);
//              5 expires_at: uint64 ms (the code is not taken at and after it) }
#pragma once

#include <array>
#include <cstdint>
#include <expected>

#include "transport/core/admission/bytes.h"
#include "transport/core/admission/refusal.h"
#include "transport/core/admission/wire_limits.h"

namespace tovanik::transport::admission::wire {

struct ScanCode {
  std::uint32_t shower = 0;
  std::array<std::uint8_t, kScanCodeKeyBytes> key{};
  Bytes rendezvous;
  std::uint64_t expires_at = 0;
  bool operator==(const ScanCode&) const = default;
};

// Cannot fail; the caller has already checked the rendezvous length.
Bytes encode_scan_code(std::uint32_t shower, const std::array<std::uint8_t, kScanCodeKeyBytes>& key,
                       ByteView rendezvous, std::uint64_t expires_at);

// In this order: a decode error is Malformed; a version other than 1 is UnsupportedVersion (so is
// an empty input); a shower other than 1 or 2, a key of any length but 32 or a rendezvous over 255
// bytes is Malformed. Any expires_at, 0 included, is taken.
std::expected<ScanCode, AdmissionRefusal> decode_scan_code(ByteView bytes);

}  // namespace tovanik::transport::admission::wire
