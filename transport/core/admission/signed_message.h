// The Signed message: a presentation with its transcript signature, the plaintext of every Sealed
// body.
//
//   Signed { 1 presentation: bytes (an encoded WirePresentation, exactly the bytes the sender's
//            transcript covers); 2 signature: bytes (64 when valid) }
#pragma once

#include <expected>

#include "transport/core/admission/bytes.h"
#include "transport/core/admission/refusal.h"

namespace tovanik::transport::admission::wire {

struct Signed {
  Bytes presentation;
  Bytes signature;
  bool operator==(const Signed&) const = default;
};

Bytes encode_signed(const Signed& message);

// A decode error is Malformed. An empty input is a Signed with both fields empty.
std::expected<Signed, AdmissionRefusal> decode_signed(ByteView bytes);

}  // namespace tovanik::transport::admission::wire
