// The interface of a role machine (the showing or the scanning side of one exchange), and the call
// frame that every public operation of a side class runs.
//
// Call frame: record the time with Side::lapse; unless that ended the exchange, do the operation's
// work; once the exchange has ended, release the role state (channel keys); return Side::step with
// the role's next. A caller error from the work returns no step and leaves the exchange as it was,
// except that the time was recorded. The caller holds the exchange's lock around the whole frame.
#pragma once

#include <cstdint>
#include <expected>
#include <utility>

#include "transport/core/admission/admission_error.h"
#include "transport/core/admission/bytes.h"
#include "transport/core/admission/side.h"
#include "transport/core/admission/step.h"

namespace tovanik::transport::admission::side {

class Exchange {
 public:
  virtual Side& side() = 0;
  // Handles one incoming envelope of a running exchange: starts with side::body and refuses a body
  // the current state does not expect with UnexpectedMessage.
  virtual void take(ByteView envelope) = 0;
  // Makes the progress that became possible after the host signed or the user confirmed; changes
  // nothing when none is possible yet.
  virtual void advance() = 0;
  // What the role asks for while the exchange runs (Side::step puts a pending Sign first).
  virtual AdmissionNext next() const = 0;
  // Drops the role state, wiping its key material; called once the exchange has ended.
  virtual void release() = 0;

 protected:
  ~Exchange() = default;
};

// Runs `work` (returning std::expected<void, AdmissionError>) inside the call frame.
template <class Work>
std::expected<AdmissionStep, AdmissionError> run_call(Exchange& exchange, std::uint64_t now, Work&& work) {
  Side& side = exchange.side();
  if (!side.lapse(now)) {
    std::expected<void, AdmissionError> done = std::forward<Work>(work)();
    if (!done) return std::unexpected(std::move(done.error()));
  }
  if (side.ended()) exchange.release();
  return side.step(exchange.next());
}

// `poll`: nothing but the frame.
AdmissionStep poll(Exchange& exchange, std::uint64_t now);
// `receive`: Exchange::take.
AdmissionStep receive(Exchange& exchange, ByteView envelope, std::uint64_t now);
// `cancel`: refuses a running exchange with Cancelled.
AdmissionStep cancel(Exchange& exchange, std::uint64_t now);
// `signed`: Side::take_signature, then Exchange::advance.
std::expected<AdmissionStep, AdmissionError> sign(Exchange& exchange, ByteView signature, std::uint64_t now);

}  // namespace tovanik::transport::admission::side
