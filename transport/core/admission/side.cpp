/*
 * Holds the state of one admission exchange and turns each event into queued envelopes and a next
 * step. A Side starts with its encoded presentation in `own_`, gains a transcript once the channel
 * parts are known, then a verified signature over it. Envelopes gather in `send_` until step()
 * hands them out. Refusal, lapse and admission all go through end(), which drops `own_`, so later
 * signing calls find nothing to act on. Incoming bytes enter through body().
 */
#include "transport/core/admission/side.h"

#include <algorithm>

#include "transport/core/admission/clock.h"
#include "transport/core/admission/wire_presentation_check.h"

namespace tovanik::transport::admission::side {

std::expected<Side, AdmissionError> Side::create(std::uint32_t flow, const Presentation& presentation,
                                                 std::uint64_t now, std::uint64_t life) {
  auto encoded = wire::encode_presentation(presentation);
  if (!encoded) return std::unexpected(AdmissionError::invalid_presentation(std::move(encoded.error().message)));
  Side side;
  // Own is filled by position: the two empty values are the transcript and the signature, both
  // still to come.
  side.own_ = Own{std::move(*encoded), long_term_key(presentation), std::nullopt, std::nullopt,
                  kind_number(presentation)};
  side.now_ = now;
  // Without saturation a huge life would wrap to a small deadline and the exchange would lapse at
  // once.
  side.deadline_ = saturating_add(now, life);
  side.flow_ = flow;
  return side;
}

void Side::end(AdmissionOutcome outcome) {
  own_.reset();
  outcome_ = std::move(outcome);
}

bool Side::lapse(std::uint64_t now) {
  now_ = now;
  // The deadline itself counts as late: with now 100 and life 30, lapse(129) leaves the exchange
  // running and lapse(130) ends it.
  if (!ended() && now >= deadline_) {
    queue(wire::Cancel{static_cast<std::int32_t>(kLapseCancelCode)});
    end(outcome::Lapsed{});
  }
  return ended();
}

void Side::refuse(const AdmissionRefusal& refusal) {
  if (ended()) return;
  if (const auto code = cancel_code_for(refusal)) queue(wire::Cancel{static_cast<std::int32_t>(*code)});
  end(outcome::Refused{refusal});
}

AdmissionStep Side::step(AdmissionNext next) {
  AdmissionStep step;
  step.send = std::move(send_);
  // A moved-from vector has no promised content; clearing it keeps these envelopes from going out
  // again with the next step.
  send_.clear();
  if (outcome_) {
    step.next = next::Ended{*outcome_};
  } else if (own_ && own_->transcript && !own_->signature) {
    step.next = next::Sign{*own_->transcript};
  } else {
    step.next = std::move(next);
  }
  return step;
}

std::expected<void, AdmissionError> Side::take_signature(ByteView signature) {
  Signature candidate{};
  const bool right_size = signature.size() == candidate.size();
  if (right_size) {
    std::copy(signature.begin(), signature.end(), candidate.begin());
    crypto::ecdsa_p256_normalise_s(candidate);
  }
  // Tested before the size, so a signature that was not asked for gives NotAsked whatever its
  // length. A second one after a success does too.
  if (!own_ || own_->signature || !own_->transcript) return std::unexpected(AdmissionError(AdmissionError::Kind::NotAsked));
  if (!right_size || !crypto::ecdsa_p256_low_s(candidate) ||
      !crypto::ecdsa_p256_verify(own_->long_term_key, *own_->transcript, candidate))
    return std::unexpected(AdmissionError(AdmissionError::Kind::SignatureDoesNotVerify));
  own_->signature = candidate;
  return {};
}

std::expected<Presentation, AdmissionRefusal> Side::peer(const transcript::Parts& parts, ByteView presentation,
                                                         ByteView signature) const {
  auto checked = wire::checked_presentation(presentation);
  if (!checked) return std::unexpected(RefusalKind::Malformed);
  const std::uint8_t peer_kind = kind_number(*checked);
  if (own_ && own_->kind == peer_kind) return std::unexpected(RefusalKind::RoleMismatch);

  // Strict here: a high-s signature from the peer is refused, not normalised.
  if (signature.size() != crypto::kEcdsaP256SignatureSize ||
      !crypto::ecdsa_p256_low_s(signature.first<crypto::kEcdsaP256SignatureSize>()))
    return std::unexpected(RefusalKind::BadSignature);
  // Built with the peer's kind and its raw bytes: encoding the decoded value again could lose an
  // unknown field that the peer's signature covers.
  const Bytes peer_transcript = transcript::transcript(flow_, peer_kind, parts, presentation);
  if (!crypto::ecdsa_p256_verify(long_term_key(*checked), peer_transcript, signature))
    return std::unexpected(RefusalKind::BadSignature);
  return std::move(*checked);
}

void Side::queue(const wire::Body& body) { send_.push_back(wire::encode(flow_, body)); }

void Side::set_transcript(const transcript::Parts& parts) {
  if (!own_) return;
  own_->transcript = transcript::transcript(flow_, own_->kind, parts, own_->presentation);
}

void Side::cap_deadline(std::uint64_t at) { deadline_ = std::min(deadline_, at); }

void Side::admit(Presentation peer) {
  if (ended()) return;
  end(outcome::Admitted{std::move(peer)});
}

std::optional<wire::Body> body(Side& side, ByteView bytes) {
  if (side.ended()) return std::nullopt;
  auto decoded = wire::decode(bytes, side.flow());
  if (!decoded) {
    side.refuse(decoded.error());
    return std::nullopt;
  }
  if (const auto* cancel = std::get_if<wire::Cancel>(&*decoded)) {
    // The cast keeps the bits, so a code of -5 is looked up as 4294967291.
    side.refuse(AdmissionRefusal::by_peer(reason_from_code(static_cast<std::uint32_t>(cancel->code))));
    return std::nullopt;
  }
  return std::move(*decoded);
}

}  // namespace tovanik::transport::admission::side
