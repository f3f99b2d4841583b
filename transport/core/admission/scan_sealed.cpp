/*
 * Packs this side's presentation and signature into one encrypted message, and unpacks and checks
 * the peer's. Both directions bind the ciphertext to the rendezvous and a direction tag through
 * the associated data.
 */
#include "transport/core/admission/scan_sealed.h"

#include "transport/core/admission/envelope.h"
#include "transport/core/admission/signed_message.h"

namespace tovanik::transport::admission::scan {

void seal(side::Side& side, Channel& channel, ByteView rendezvous, std::uint8_t tag) {
  const side::Own& own = *side.own();
  wire::Signed message{own.presentation, Bytes(own.signature->begin(), own.signature->end())};
  const Bytes ciphertext = channel.seal(aad(rendezvous, tag), wire::encode_signed(message));
  side.queue(wire::Sealed{ciphertext});
}

std::expected<Presentation, AdmissionRefusal> open(const side::Side& side, Channel& channel,
                                                   const transcript::Parts& parts, ByteView ciphertext,
                                                   std::uint8_t tag) {
  // Decryption comes first, so the decoder sees only plaintext that the channel has authenticated.
  // The peer check comes last and needs the decoded signature along with the transcript parts.
  const auto plaintext = channel.open(aad(parts.rendezvous, tag), ciphertext);
  if (!plaintext) return std::unexpected(RefusalKind::Unauthentic);
  const auto message = wire::decode_signed(*plaintext);
  if (!message) return std::unexpected(RefusalKind::Malformed);
  return side.peer(parts, message->presentation, message->signature);
}

}  // namespace tovanik::transport::admission::scan
