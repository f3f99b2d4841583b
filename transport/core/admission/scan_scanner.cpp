/*
 * Runs the scanning side from the scanned bytes to the admitted peer. Scanner::scan decodes the
 * code, queues the first message and fixes the transcript; the response then opens the channel and
 * yields the check digits, this side's Signed goes out once the signature is there, and the
 * showing side's Signed completes the exchange. ScanScanner wraps that machine in a mutex and
 * passes it to the shared side:: calls, so its copies all drive the same exchange.
 */
#include "transport/core/admission/scan_scanner.h"

#include <algorithm>

#include "transport/core/admission/clock.h"
#include "transport/core/admission/scan_code.h"
#include "transport/core/admission/scan_sealed.h"
#include "transport/core/admission/scan_shower.h"
#include "transport/core/admission/wire_limits.h"

namespace tovanik::transport::admission::scan {

std::expected<Scanner, AdmissionError> Scanner::scan(ByteView code, const Presentation& presentation,
                                                     std::uint64_t now) {
  auto decoded = wire::decode_scan_code(code);
  if (!decoded) return std::unexpected(AdmissionError::unreadable(decoded.error()));
  if (now >= decoded->expires_at) return std::unexpected(AdmissionError(AdmissionError::Kind::CodeLapsed));

  auto side = side::Side::create(wire::kScanFlow, presentation, now, kCodeLifeMs);
  if (!side) return std::unexpected(std::move(side.error()));
  // The side is created with the long code life and then cut down to the nearer limit. With now =
  // 100000 and a code expiring at 130000 the cap is 130000, not 160000; with expiry at 400000 it
  // is 160000.
  side->cap_deadline(std::min(decoded->expires_at, saturating_add(now, kCheckLifeMs)));
  // Checked after the side is made, so an invalid presentation is reported before a role mismatch.
  if (decoded->shower == kind_number(presentation))
    return std::unexpected(AdmissionError::unreadable(RefusalKind::RoleMismatch));

  auto sent = ScannerChannel::send(decoded->key, aad(decoded->rendezvous, kTagInitiate));
  if (!sent) return std::unexpected(AdmissionError::unreadable(RefusalKind::Malformed));

  side->queue(wire::Initiate{std::move(sent->first_message)});
  // The showing key comes first and the scanning key second, as in Shower::parts; both sides must
  // build the same transcript or the peer's signature will not match. The rendezvous is moved out
  // here, so the first message has to be made before this.
  transcript::Parts parts{decoded->key, sent->channel.scanner_key(), std::move(decoded->rendezvous)};
  side->set_transcript(parts);
  return Scanner(std::move(*side), std::move(parts), std::move(sent->channel));
}

void Scanner::take(ByteView envelope) {
  auto body = side::body(side_, envelope);
  if (!body) return;
  // The state is taken out and Ended left in its place, so a handler that refuses just returns and
  // the keys go with its local. A handler that carries on must store a new state.
  ScannerState state = std::exchange(state_, scanner_state::Ended{});
  if (auto* sent = std::get_if<scanner_state::Sent>(&state)) {
    take_response(std::move(*sent), *body);
  } else if (auto* open = std::get_if<scanner_state::Open>(&state)) {
    take_sealed(std::move(*open), *body);
  } else {
    side_.refuse(RefusalKind::UnexpectedMessage);
  }
}

void Scanner::take_response(scanner_state::Sent sent, const wire::Body& body) {
  const auto* response = std::get_if<wire::Response>(&body);
  if (response == nullptr) return side_.refuse(RefusalKind::UnexpectedMessage);
  // The associated data must equal what the showing side used for its response: the same
  // rendezvous and the same tag.
  auto channel = sent.channel.take_answer(response->message, aad(parts_.rendezvous, kTagResponse));
  if (!channel) return side_.refuse(channel.error());
  // Read before the channel is moved into the new state.
  const std::uint8_t digits = channel->check_code();
  state_ = scanner_state::Open{std::move(*channel), false, digits};
  // The transcript has been set since scan(), so the signature may already be stored; without this
  // call the Signed would wait for a later advance().
  advance();
}

void Scanner::take_sealed(scanner_state::Open open, const wire::Body& body) {
  const auto* sealed = std::get_if<wire::Sealed>(&body);
  // The showing side answers only once it has this side's Signed.
  if (sealed == nullptr || !open.signed_sent) return side_.refuse(RefusalKind::UnexpectedMessage);
  // The parameter named open hides the free function, so the qualified name is needed.
  auto peer = scan::open(side_, open.channel, parts_, sealed->ciphertext, kTagFromShower);
  if (!peer) return side_.refuse(peer.error());
  // The channel goes with `open`; the state stays Ended.
  side_.admit(std::move(*peer));
}

void Scanner::advance() {
  auto* open = std::get_if<scanner_state::Open>(&state_);
  // signed_sent makes repeated calls harmless: the Signed is queued once, whichever of response
  // and signature came last.
  if (open == nullptr || open->signed_sent || !side_.has_signature()) return;
  seal(side_, open->channel, parts_.rendezvous, kTagFromScanner);
  open->signed_sent = true;
}

AdmissionNext Scanner::next() const {
  // The digits stay on show after the Signed is queued, because the user may still have to type
  // them on the other device.
  if (const auto* open = std::get_if<scanner_state::Open>(&state_)) return next::ShowCheckCode{open->digits};
  return next::Message{};
}

std::expected<ScanScanner, AdmissionError> ScanScanner::scan(ByteView code, const Presentation& presentation,
                                                             std::uint64_t now) {
  auto scanner = Scanner::scan(code, presentation, now);
  if (!scanner) return std::unexpected(std::move(scanner.error()));
  return ScanScanner(std::move(*scanner));
}

Bytes ScanScanner::rendezvous() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->scanner.rendezvous();
}

AdmissionStep ScanScanner::poll(std::uint64_t now) {
  std::lock_guard lock(shared_->mutex);
  return side::poll(shared_->scanner, now);
}

AdmissionStep ScanScanner::cancel(std::uint64_t now) {
  std::lock_guard lock(shared_->mutex);
  return side::cancel(shared_->scanner, now);
}

AdmissionStep ScanScanner::receive(ByteView message, std::uint64_t now) {
  std::lock_guard lock(shared_->mutex);
  return side::receive(shared_->scanner, message, now);
}

std::expected<AdmissionStep, AdmissionError> ScanScanner::sign(ByteView signature, std::uint64_t now) {
  std::lock_guard lock(shared_->mutex);
  return side::sign(shared_->scanner, signature, now);
}

}  // namespace tovanik::transport::admission::scan
