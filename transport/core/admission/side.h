// The role-independent state of one admission exchange: the envelopes waiting to go out, the side's
// own presentation and signing state, the outcome, the clock and the deadline.
//
// Both role machines embed one Side and implement side::Exchange (exchange.h). The Side is
// sans-I/O: it never reads a clock, touches a network or signs. It has no lock of its own; the side
// class that embeds it guards the whole role machine with one lock per exchange.
//
// Two kinds of failure: a caller error (AdmissionError) fails the call and leaves the exchange as
// it was; whatever the other side does wrong ends the exchange as refused and queues a Cancel.
// Once an outcome is set it never changes and `own` is gone.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "transport/core/admission/admission_error.h"
#include "transport/core/admission/bytes.h"
#include "transport/core/admission/envelope.h"
#include "transport/core/admission/outcome.h"
#include "transport/core/admission/presentation.h"
#include "transport/core/admission/refusal.h"
#include "transport/core/admission/step.h"
#include "transport/core/admission/transcript.h"
#include "transport/core/crypto/ecdsa_p256.h"

namespace tovanik::transport::admission::side {

using Signature = std::array<std::uint8_t, crypto::kEcdsaP256SignatureSize>;

// The side's own presentation and signing state; present from creation until the exchange ends.
struct Own {
  Bytes presentation;                    // encoded once at creation; what the transcript covers
  Bytes long_term_key;                   // the key the own signature must verify against
  std::optional<Bytes> transcript;       // once both channel keys are known
  std::optional<Signature> signature;    // the host's signature over `transcript`, in low form
  std::uint8_t kind = 0;                 // 1 offer, 2 grant
};

class Side {
 public:
  // Encodes and checks the presentation (failure: InvalidPresentation with the check's message);
  // the deadline is now + life, saturating.
  static std::expected<Side, AdmissionError> create(std::uint32_t flow, const Presentation& presentation,
                                                    std::uint64_t now, std::uint64_t life);

  // Records the time and ends a running exchange whose deadline has come (queueing Cancel code 2).
  // Returns whether the exchange has ended, now or earlier. A time earlier than a previous one is
  // taken as given.
  bool lapse(std::uint64_t now);

  // Ends a running exchange as refused, queueing the refusal's Cancel (none for CancelledByPeer).
  // Does nothing once the exchange has ended.
  void refuse(const AdmissionRefusal& refusal);

  // Hands out the queued envelopes and the effective next: Ended once the exchange is over, else
  // Sign while a transcript waits for its signature, else `next`.
  AdmissionStep step(AdmissionNext next);

  // The `signed` call: takes the host's signature over the own transcript. A 64-byte signature with
  // a high s is first brought to low form. NotAsked when no transcript waits for a signature (or the
  // exchange has ended); SignatureDoesNotVerify when it does not verify. Errors store nothing.
  std::expected<void, AdmissionError> take_signature(ByteView signature);

  // Checks the other side's presentation bytes and transcript signature: Malformed when the
  // presentation fails its checks, RoleMismatch when it is of this side's own kind, BadSignature
  // unless the signature is 64 bytes, in low form and verifies over the peer's transcript (built
  // from the bytes exactly as received).
  std::expected<Presentation, AdmissionRefusal> peer(const transcript::Parts& parts, ByteView presentation,
                                                     ByteView signature) const;

  // --- for the role machines ---

  // Encodes the body in an envelope of this side's flow and queues it.
  void queue(const wire::Body& body);
  // Builds the own transcript from the channel parts; does nothing once the exchange has ended.
  void set_transcript(const transcript::Parts& parts);
  // Moves the deadline earlier (never later).
  void cap_deadline(std::uint64_t at);
  // Ends a running exchange as admitted with the peer's checked presentation.
  void admit(Presentation peer);

  bool ended() const { return outcome_.has_value(); }
  // Whether a signature is stored: the own transcript has been signed.
  bool has_signature() const { return own_ && own_->signature.has_value(); }
  const std::optional<Own>& own() const { return own_; }
  const std::optional<AdmissionOutcome>& outcome() const { return outcome_; }
  std::uint64_t now() const { return now_; }
  std::uint64_t deadline() const { return deadline_; }
  std::uint32_t flow() const { return flow_; }

 private:
  Side() = default;
  void end(AdmissionOutcome outcome);

  std::vector<Bytes> send_;
  std::optional<Own> own_;
  std::optional<AdmissionOutcome> outcome_;
  std::uint64_t now_ = 0;
  std::uint64_t deadline_ = 0;
  std::uint32_t flow_ = 0;
};

// Decodes an incoming envelope for the side. A decoding refusal ends the exchange (Malformed,
// UnsupportedVersion, OtherFlow); a Cancel ends it as CancelledByPeer with the reason its code maps
// to, sending nothing back. In those cases, and when the exchange has already ended, the result is
// nothing; otherwise it is the body for the role machine to act on.
std::optional<wire::Body> body(Side& side, ByteView bytes);

}  // namespace tovanik::transport::admission::side
