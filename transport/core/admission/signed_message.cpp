/*
 * Writes and reads the two-field Signed message without judging its contents; whether the
 * presentation and signature are valid is left to the caller.
 */
#include "transport/core/admission/signed_message.h"

#include "transport/core/admission/wire_reader.h"
#include "transport/core/admission/wire_writer.h"

namespace tovanik::transport::admission::wire {

Bytes encode_signed(const Signed& message) {
  WireWriter w;
  w.bytes_field(1, message.presentation);
  w.bytes_field(2, message.signature);
  return w.take();
}

std::expected<Signed, AdmissionRefusal> decode_signed(ByteView bytes) {
  Signed message;
  WireReader r(bytes);
  while (r.next_field()) {
    bool ok;
    switch (r.number()) {
      case 1: ok = r.read_bytes(message.presentation); break;
      case 2: ok = r.read_bytes(message.signature); break;
      default: ok = r.skip(); break;
    }
    // Only leaves the loop; finish() below decides whether the input is Malformed.
    if (!ok) break;
  }
  if (!r.finish()) return std::unexpected(RefusalKind::Malformed);
  return message;
}

}  // namespace tovanik::transport::admission::wire
