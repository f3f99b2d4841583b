// The host's long-lived registry of scan codes: it makes one code (one showing exchange) at a
// time, and keeps the pause that limits how often a new code may follow an attempt.
//
// The pause is the rate limit on guessing the two-digit check code: once a scanner has started on
// a code (its first message was accepted at time t), no new code can be shown before t + 60000,
// whatever became of that exchange. A `not_before` far in the future (the host's clock went back)
// is capped at now + 60000 by the next `show`.
//
// Thread-safe. Lock order: the registry's lock, then the current shower's lock (only in `show`).
// `not_before` is an atomic cell shared with the showers, which raise it without the registry's
// lock.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>

#include "transport/core/admission/admission_error.h"
#include "transport/core/admission/bytes.h"
#include "transport/core/admission/presentation.h"
#include "transport/core/admission/scan_shower.h"

namespace tovanik::transport::admission::scan {

class ScanCodes {
 public:
  // `not_before` starts at `now`.
  explicit ScanCodes(std::uint64_t now);

  std::uint64_t not_before() const;

  // Makes a new code and its showing exchange. In this order: Busy while the previous code's
  // exchange runs (one whose deadline has come is ended as lapsed first); Paused with the time
  // before which no code may be made; InvalidRendezvous over 255 bytes; InvalidPresentation. No
  // step: the host polls the shower for the first one.
  std::expected<ScanShower, AdmissionError> show(const Presentation& presentation, ByteView rendezvous,
                                                 std::uint64_t now);

 private:
  NotBefore not_before_;
  std::mutex mutex_;
  std::optional<ScanShower> current_;
};

}  // namespace tovanik::transport::admission::scan
