// The scanning side of one scan-code exchange: the device that has read another device's code.
//
// `Scanner` is the role machine (side::Exchange); `ScanScanner` is the shared, lock-guarded handle
// the host holds. It is made from the scanned code bytes and prepares its first message at once;
// the host then drives it with poll, receive, sign and cancel. Every call but `scan` takes the
// scanner's lock for its whole length and runs the call frame (exchange.h). The scanning side has
// at most 60000 ms from the scan, and never beyond the code's expiry.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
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

namespace scanner_state {
// The first message is queued or sent; no response yet.
struct Sent {
  ScannerChannel channel;
};
// The response has been taken.
struct Open {
  Channel channel;
  bool signed_sent = false;  // this side's sealed Signed has been queued
  std::uint8_t digits = 0;   // the check code, 10..99
};
struct Ended {};
}  // namespace scanner_state

using ScannerState = std::variant<scanner_state::Sent, scanner_state::Open, scanner_state::Ended>;

class Scanner final : public side::Exchange {
 public:
  // Unreadable (with the decoder's refusal, RoleMismatch for a code of the own kind, or Malformed
  // when the code's key is not usable), CodeLapsed at and after the code's expiry,
  // InvalidPresentation. Nothing is queued on failure.
  static std::expected<Scanner, AdmissionError> scan(ByteView code, const Presentation& presentation,
                                                     std::uint64_t now);

  side::Side& side() override { return side_; }
  void take(ByteView envelope) override;
  void advance() override;
  AdmissionNext next() const override;
  void release() override { state_ = scanner_state::Ended{}; }

  const Bytes& rendezvous() const { return parts_.rendezvous; }
  const ScannerState& state() const { return state_; }

 private:
  Scanner(side::Side side, transcript::Parts parts, ScannerChannel channel)
      : side_(std::move(side)), state_(scanner_state::Sent{std::move(channel)}), parts_(std::move(parts)) {}

  void take_response(scanner_state::Sent sent, const wire::Body& body);
  void take_sealed(scanner_state::Open open, const wire::Body& body);

  side::Side side_;
  ScannerState state_;
  transcript::Parts parts_;  // shower_key, scanner_key, rendezvous
};

class ScanScanner {
 public:
  // Makes the scanning side from the scanned code; see Scanner::scan.
  static std::expected<ScanScanner, AdmissionError> scan(ByteView code, const Presentation& presentation,
                                                         std::uint64_t now);

  // A copy of the scanned code's rendezvous; also after the exchange ended.
  Bytes rendezvous() const;

  AdmissionStep poll(std::uint64_t now);
  // Refuses a running exchange with Cancelled.
  AdmissionStep cancel(std::uint64_t now);
  AdmissionStep receive(ByteView message, std::uint64_t now);
  // The host's signature over the transcript of the Sign step. NotAsked, SignatureDoesNotVerify.
  std::expected<AdmissionStep, AdmissionError> sign(ByteView signature, std::uint64_t now);

 private:
  struct Shared {
    explicit Shared(Scanner s) : scanner(std::move(s)) {}
    mutable std::mutex mutex;
    Scanner scanner;
  };
  explicit ScanScanner(Scanner scanner) : shared_(std::make_shared<Shared>(std::move(scanner))) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace tovanik::transport::admission::scan
