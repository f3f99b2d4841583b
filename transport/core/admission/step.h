// The result of every admission call: envelopes to deliver, and what the host or user does next.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "transport/core/admission/bytes.h"
#include "transport/core/admission/outcome.h"

namespace tovanik::transport::admission {

namespace next {
// Nothing to do but deliver `send`; the exchange waits for the other side.
struct Message {
  bool operator==(const Message&) const = default;
};
// Sign these transcript bytes with the side's long-term key and hand the signature back.
struct Sign {
  Bytes transcript;
  bool operator==(const Sign&) const = default;
};
// Show this encoded scan code for the other device to scan.
struct ShowScanCode {
  Bytes code;
  bool operator==(const ShowScanCode&) const = default;
};
// The user must enter the check code the other device shows.
struct EnterCheckCode {
  bool operator==(const EnterCheckCode&) const = default;
};
// Show this check code (10..99) to the user.
struct ShowCheckCode {
  std::uint8_t digits = 0;
  bool operator==(const ShowCheckCode&) const = default;
};
// The three kinds below are part of the shared vocabulary but no machine of this system makes them.
struct ShowCode {
  std::string code;
  bool operator==(const ShowCode&) const = default;
};
struct ShowRequest {
  bool operator==(const ShowRequest&) const = default;
};
struct EnterCode {
  std::uint8_t attempts_left = 0;
  bool operator==(const EnterCode&) const = default;
};
// The exchange is over; every later step of it carries the same outcome again.
struct Ended {
  AdmissionOutcome outcome;
  bool operator==(const Ended&) const = default;
};
}  // namespace next

using AdmissionNext = std::variant<next::Message, next::Sign, next::ShowScanCode, next::EnterCheckCode,
                                   next::ShowCheckCode, next::ShowCode, next::ShowRequest, next::EnterCode,
                                   next::Ended>;

struct AdmissionStep {
  // Encoded envelopes to deliver to the other side, in order, before anything a later call returns.
  std::vector<Bytes> send;
  AdmissionNext next;
  bool operator==(const AdmissionStep&) const = default;
};

}  // namespace tovanik::transport::admission
