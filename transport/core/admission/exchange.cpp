/*
 * Implements the host's operations on an exchange as small pieces of work handed to run_call,
 * which skips the work when recording the time has ended the exchange.
 */
#include "transport/core/admission/exchange.h"

namespace tovanik::transport::admission::side {
namespace {

std::expected<void, AdmissionError> ok() { return {}; }

}  // namespace

// The dereference relies on `ok` never failing, since run_call returns an error only when its work
// does.
AdmissionStep poll(Exchange& exchange, std::uint64_t now) { return *run_call(exchange, now, ok); }

AdmissionStep receive(Exchange& exchange, ByteView envelope, std::uint64_t now) {
  return *run_call(exchange, now, [&]() -> std::expected<void, AdmissionError> {
    exchange.take(envelope);
    return {};
  });
}

AdmissionStep cancel(Exchange& exchange, std::uint64_t now) {
  return *run_call(exchange, now, [&]() -> std::expected<void, AdmissionError> {
    exchange.side().refuse(RefusalKind::Cancelled);
    return {};
  });
}

std::expected<AdmissionStep, AdmissionError> sign(Exchange& exchange, ByteView signature, std::uint64_t now) {
  return run_call(exchange, now, [&]() -> std::expected<void, AdmissionError> {
    // A rejected signature returns before advance, so the role makes no progress on it.
    if (auto stored = exchange.side().take_signature(signature); !stored) return stored;
    exchange.advance();
    return {};
  });
}

}  // namespace tovanik::transport::admission::side
