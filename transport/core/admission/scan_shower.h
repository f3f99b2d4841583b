// The showing side of one scan-code exchange: the device that shows a code and waits for another
// device to scan it.
//
// `Shower` is the role machine (side::Exchange); `ScanShower` is the shared, lock-guarded handle
// the host and the registry (scan_codes.h) hold. The host drives it with poll, receive, sign (the
// host's transcript signature), enter_check_code and cancel; every call takes the shower's lock for
// its whole length, runs the call frame (exchange.h) and returns a step. The shower finishes as
// soon as the user confirmed the check code, the own signature is stored and the scanning side's
// presentation is checked; one wrong check-code entry ends the exchange.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>

#include "transport/core/admission/admission_error.h"
#include "transport/core/admission/bytes.h"
#include "transport/core/admission/exchange.h"
#include "transport/core/admission/presentation.h"
#include "transport/core/admission/scan_channel.h"
#include "transport/core/admission/side.h"
#include "transport/core/admission/step.h"
#include "transport/core/admission/transcript.h"

namespace tovanik::transport::admission::scan {

// A shown code's expiry and its exchange's deadline, from `show`.
inline constexpr std::uint64_t kCodeLifeMs = 300000;
// The pause after a scanner starts, the cap on any pause, and the scanning side's time limit.
inline constexpr std::uint64_t kCheckLifeMs = 60000;

// The registry's earliest time for a new code, shared with every shower it made.
using NotBefore = std::shared_ptr<std::atomic<std::uint64_t>>;

namespace shower_state {
// The code is shown; no first message yet.
struct Waiting {
  ShowerChannel channel;
};
// The two-way channel is established.
struct Opened {
  Channel channel;
  std::optional<Presentation> peer;  // the scanning side's checked presentation, until this side finishes
  transcript::ChannelKey scanner_key{};
  bool confirmed = false;  // the user typed the right check code
  std::uint8_t digits = 0;
};
struct Ended {};
}  // namespace shower_state

using ShowerState = std::variant<shower_state::Waiting, shower_state::Opened, shower_state::Ended>;

class Shower final : public side::Exchange {
 public:
  Shower(side::Side side, Bytes code, Bytes rendezvous, NotBefore not_before, ShowerChannel channel);

  side::Side& side() override { return side_; }
  void take(ByteView envelope) override;
  void advance() override;
  AdmissionNext next() const override;
  void release() override { state_ = shower_state::Ended{}; }

  // The work of enter_check_code inside the call frame.
  std::expected<void, AdmissionError> enter(std::string_view entry);

  const ShowerState& state() const { return state_; }

 private:
  void take_initiate(shower_state::Waiting waiting, const wire::Body& body);
  void take_sealed(shower_state::Opened opened, const wire::Body& body);
  transcript::Parts parts(const transcript::ChannelKey& scanner_key) const;

  side::Side side_;
  Bytes code_;
  Bytes rendezvous_;
  ShowerState state_;
  NotBefore not_before_;
  transcript::ChannelKey key_{};
};

class ScanShower {
 public:
  ScanShower(Shower shower);

  AdmissionStep poll(std::uint64_t now);
  // Refuses a running exchange with Cancelled.
  AdmissionStep cancel(std::uint64_t now);
  AdmissionStep receive(ByteView message, std::uint64_t now);
  // The host's signature over the transcript of the last Sign step. NotAsked,
  // SignatureDoesNotVerify.
  std::expected<AdmissionStep, AdmissionError> sign(ByteView signature, std::uint64_t now);
  // What the user typed. NotACode (2), NotAsked.
  std::expected<AdmissionStep, AdmissionError> enter_check_code(std::string_view entry, std::uint64_t now);

  // For the registry: records the time (ending the exchange at its deadline) and tells whether
  // the exchange has ended.
  bool lapse(std::uint64_t now);

 private:
  struct Shared {
    explicit Shared(Shower s) : shower(std::move(s)) {}
    std::mutex mutex;
    Shower shower;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace tovanik::transport::admission::scan
