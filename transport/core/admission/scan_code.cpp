/*
 * Turns the contents of a scan code into bytes and back. Decoding collects the fields by number
 * into locals, and a ScanCode is built only after the reader has finished and the version and
 * range checks have passed, so the caller gets either a whole code or a refusal.
 */
#include "transport/core/admission/scan_code.h"

#include <algorithm>

#include "transport/core/admission/wire_reader.h"
#include "transport/core/admission/wire_writer.h"

namespace tovanik::transport::admission::wire {

Bytes encode_scan_code(std::uint32_t shower, const std::array<std::uint8_t, kScanCodeKeyBytes>& key,
                       ByteView rendezvous, std::uint64_t expires_at) {
  WireWriter w;
  w.uint_field(1, kVersion);
  w.uint_field(2, shower);
  w.always_bytes_field(3, key);
  w.bytes_field(4, rendezvous);
  w.uint_field(5, expires_at);
  return w.take();
}

std::expected<ScanCode, AdmissionRefusal> decode_scan_code(ByteView bytes) {
  std::uint32_t version = 0;
  std::uint32_t shower = 0;
  Bytes key;
  Bytes rendezvous;
  std::uint64_t expires_at = 0;
  WireReader r(bytes);
  while (r.next_field()) {
    bool ok;
    switch (r.number()) {
      case 1: ok = r.read_uint32(version); break;
      case 2: ok = r.read_uint32(shower); break;
      case 3: ok = r.read_bytes(key); break;
      case 4: ok = r.read_bytes(rendezvous); break;
      case 5: ok = r.read_varint(expires_at); break;
      default: ok = r.skip(); break;
    }
    // Leaves the loop, not the switch; finish() below has to report the failed read.
    if (!ok) break;
  }
  if (!r.finish()) return std::unexpected(RefusalKind::Malformed);
  // A missing field 1 leaves version at 0 and ends here. Being ahead of the range checks, this
  // also makes a version 2 code with a 40-byte key UnsupportedVersion, not Malformed.
  if (version != kVersion) return std::unexpected(RefusalKind::UnsupportedVersion);
  if (shower != 1 && shower != 2) return std::unexpected(RefusalKind::Malformed);
  // The copy below writes key.size() bytes into a fixed array, so the length must be exact.
  if (key.size() != kScanCodeKeyBytes) return std::unexpected(RefusalKind::Malformed);
  if (rendezvous.size() > kMaxRendezvousBytes) return std::unexpected(RefusalKind::Malformed);

  ScanCode code;
  code.shower = shower;
  std::copy(key.begin(), key.end(), code.key.begin());
  code.rendezvous = std::move(rendezvous);
  code.expires_at = expires_at;
  return code;
}

}  // namespace tovanik::transport::admission::wire
