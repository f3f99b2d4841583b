// Sending and taking the one sealed Signed message each side exchanges over the established
// channel: the scanning side seals with tag "3" and opens with "4", the showing side the reverse,
// so a message never opens in the direction it was not sealed for.
#pragma once

#include <cstdint>
#include <expected>

#include "transport/core/admission/bytes.h"
#include "transport/core/admission/presentation.h"
#include "transport/core/admission/refusal.h"
#include "transport/core/admission/scan_channel.h"
#include "transport/core/admission/side.h"
#include "transport/core/admission/transcript.h"

namespace tovanik::transport::admission::scan {

// Seals Signed {own encoded presentation, own signature} under aad(rendezvous, tag) and queues it
// as a Sealed envelope. The side must hold its signature (the callers check that first).
void seal(side::Side& side, Channel& channel, ByteView rendezvous, std::uint8_t tag);

// Opens a Sealed ciphertext under aad(parts.rendezvous, tag) and checks the peer's presentation
// and signature (Side::peer): Unauthentic when it does not open, Malformed when the plaintext is
// not a Signed message, else whatever the peer check says.
std::expected<Presentation, AdmissionRefusal> open(const side::Side& side, Channel& channel,
                                                   const transcript::Parts& parts, ByteView ciphertext,
                                                   std::uint8_t tag);

}  // namespace tovanik::transport::admission::scan
