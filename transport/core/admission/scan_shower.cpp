/*
 * Runs the showing side of an exchange, from the displayed code to the admitted peer. An accepted
 * first message opens the channel, sets the transcript and raises the pause shared with the
 * registry. After that three things may come in any order: the typed check code, the host's
 * signature and the scanner's Signed; advance() tests for all of them and finishes when the last
 * is there. ScanShower puts one lock around the machine, and its copies, including the registry's,
 * share it.
 */
#include "transport/core/admission/scan_shower.h"

#include "transport/core/admission/check_code_entry.h"
#include "transport/core/admission/clock.h"
#include "transport/core/admission/scan_sealed.h"

namespace tovanik::transport::admission::scan {
namespace {

// not_before = max(not_before, at), lock-free.
void raise(std::atomic<std::uint64_t>& cell, std::uint64_t at) {
  // The mirror of lower() in the registry: a cell at 90000 raised to 160000 becomes 160000, one at
  // 170000 stays. A failed exchange reloads current, so a concurrent change is not overwritten
  // blindly. Relaxed order is enough because the cell carries no other data with it.
  std::uint64_t current = cell.load(std::memory_order_relaxed);
  while (current < at && !cell.compare_exchange_weak(current, at, std::memory_order_relaxed)) {
  }
}

}  // namespace

// Members are initialised in declaration order, and state_ comes before key_. Moving the channel
// in state_'s initialiser would leave key_ to be read from a moved-from channel, so state_ starts
// as Ended and takes the channel in the body.
Shower::Shower(side::Side side, Bytes code, Bytes rendezvous, NotBefore not_before, ShowerChannel channel)
    : side_(std::move(side)),
      code_(std::move(code)),
      rendezvous_(std::move(rendezvous)),
      state_(shower_state::Ended{}),
      not_before_(std::move(not_before)),
      key_(channel.public_key()) {
  state_ = shower_state::Waiting{std::move(channel)};
}

transcript::Parts Shower::parts(const transcript::ChannelKey& scanner_key) const {
  return transcript::Parts{key_, scanner_key, rendezvous_};
}

void Shower::take(ByteView envelope) {
  auto body = side::body(side_, envelope);
  if (!body) return;
  // Leaves Ended behind, so any refusal below drops the channel with the local state; only a
  // handler that succeeds stores a state again.
  ShowerState state = std::exchange(state_, shower_state::Ended{});
  if (auto* waiting = std::get_if<shower_state::Waiting>(&state)) {
    take_initiate(std::move(*waiting), *body);
  } else if (auto* opened = std::get_if<shower_state::Opened>(&state)) {
    take_sealed(std::move(*opened), *body);
  } else {
    side_.refuse(RefusalKind::UnexpectedMessage);
  }
}

void Shower::take_initiate(shower_state::Waiting waiting, const wire::Body& body) {
  const auto* initiate = std::get_if<wire::Initiate>(&body);
  if (initiate == nullptr) return side_.refuse(RefusalKind::UnexpectedMessage);
  auto answered = waiting.channel.answer(initiate->message, aad(rendezvous_, kTagInitiate),
                                         aad(rendezvous_, kTagResponse));
  // A first message that is not accepted ends this exchange but leaves the pause as it was.
  if (!answered) return side_.refuse(answered.error());

  side_.queue(wire::Response{std::move(answered->response)});
  side_.set_transcript(parts(answered->scanner_key));
  // A scanner has started: no new code for the check life, even if this exchange fails at once.
  raise(*not_before_, saturating_add(side_.now(), kCheckLifeMs));
  // Must be read before the channel is moved on the next line.
  const std::uint8_t digits = answered->channel.check_code();
  state_ = shower_state::Opened{std::move(answered->channel), std::nullopt, answered->scanner_key, false, digits};
}

void Shower::take_sealed(shower_state::Opened opened, const wire::Body& body) {
  const auto* sealed = std::get_if<wire::Sealed>(&body);
  // One Signed is taken per exchange. A second one is refused, and since opened is a local by now,
  // the exchange does not go back to Opened.
  if (sealed == nullptr || opened.peer) return side_.refuse(RefusalKind::UnexpectedMessage);
  auto peer = open(side_, opened.channel, parts(opened.scanner_key), sealed->ciphertext, kTagFromScanner);
  if (!peer) return side_.refuse(peer.error());
  opened.peer = std::move(*peer);
  // advance() looks at state_, so the state has to be put back first. If the code is confirmed and
  // the signature stored, this message is the last piece and the exchange finishes here.
  state_ = std::move(opened);
  advance();
}

void Shower::advance() {
  auto* opened = std::get_if<shower_state::Opened>(&state_);
  if (opened == nullptr || !opened->confirmed || !side_.has_signature() || !opened->peer) return;
  // The scanning side cannot finish without this message, so it is queued before the peer is
  // admitted here.
  seal(side_, opened->channel, rendezvous_, kTagFromShower);
  Presentation peer = std::move(*opened->peer);
  // A moved-from optional still holds a value. Clearing it makes a later advance() stop at the
  // test above instead of sealing and admitting twice.
  opened->peer.reset();
  side_.admit(std::move(peer));
}

AdmissionNext Shower::next() const {
  if (std::holds_alternative<shower_state::Waiting>(state_)) return next::ShowScanCode{code_};
  // The prompt depends on confirmed alone, so it stays up even when the scanner's Signed has
  // already arrived.
  if (const auto* opened = std::get_if<shower_state::Opened>(&state_); opened && !opened->confirmed)
    return next::EnterCheckCode{};
  return next::Message{};
}

std::expected<void, AdmissionError> Shower::enter(std::string_view entry) {
  // Input that is no code at all is turned away before the state is touched, so the user can try
  // again. With digits 42, "abc" gives NotACode and the exchange goes on, while 24 ends it.
  const auto typed = read_check_code(entry);
  if (!typed) return std::unexpected(AdmissionError::not_a_code(kCheckCodeDigits));
  auto* opened = std::get_if<shower_state::Opened>(&state_);
  if (opened == nullptr || opened->confirmed) return std::unexpected(AdmissionError(AdmissionError::Kind::NotAsked));
  if (*typed != opened->digits) {
    // The wrong code is recorded as a refusal on the side and the call itself succeeds, so the
    // host learns of it from the step, not from an error.
    side_.refuse(RefusalKind::WrongCheckCode);
    return {};
  }
  opened->confirmed = true;
  advance();
  return {};
}

ScanShower::ScanShower(Shower shower) : shared_(std::make_shared<Shared>(std::move(shower))) {}

AdmissionStep ScanShower::poll(std::uint64_t now) {
  std::lock_guard lock(shared_->mutex);
  return side::poll(shared_->shower, now);
}

AdmissionStep ScanShower::cancel(std::uint64_t now) {
  std::lock_guard lock(shared_->mutex);
  return side::cancel(shared_->shower, now);
}

AdmissionStep ScanShower::receive(ByteView message, std::uint64_t now) {
  std::lock_guard lock(shared_->mutex);
  return side::receive(shared_->shower, message, now);
}

std::expected<AdmissionStep, AdmissionError> ScanShower::sign(ByteView signature, std::uint64_t now) {
  std::lock_guard lock(shared_->mutex);
  return side::sign(shared_->shower, signature, now);
}

std::expected<AdmissionStep, AdmissionError> ScanShower::enter_check_code(std::string_view entry,
                                                                          std::uint64_t now) {
  std::lock_guard lock(shared_->mutex);
  Shower& shower = shared_->shower;
  return side::run_call(shower, now, [&] { return shower.enter(entry); });
}

// Called with the registry's lock held, so nothing in here may take that lock. It also returns
// true for an exchange that ended earlier; releasing again merely sets Ended once more.
bool ScanShower::lapse(std::uint64_t now) {
  std::lock_guard lock(shared_->mutex);
  Shower& shower = shared_->shower;
  const bool ended = shower.side().lapse(now);
  // An exchange that just lapsed here drops its keys at once, as the call frame would.
  if (ended) shower.release();
  return ended;
}

}  // namespace tovanik::transport::admission::scan
