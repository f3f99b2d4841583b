// The error of an admission call made wrongly or at the wrong time. The exchange is left as it was.
// The kind names double as the error codes the JavaScript binding gives its errors.
//
// A kind plus the one field some kinds carry (InvalidPresentation: the failed check's message;
// Unreadable: a refusal; Paused: a time in ms; NotACode: a digit count). Plain value.
#pragma once

#include <cstdint>
#include <string>

#include "transport/core/admission/refusal.h"

namespace tovanik::transport::admission {

class AdmissionError {
 public:
  enum class Kind : std::uint8_t {
    InvalidPresentation,     // the caller's own presentation fails a check
    InvalidRendezvous,       // a scan code's rendezvous over 255 bytes
    Unreadable,              // the scanned code cannot be taken
    NotAsked,                // the exchange does not ask for this call now
    SignatureDoesNotVerify,  // the host's signature does not verify over the own transcript
    CodeLapsed,              // the scanned code's expiry has passed
    Busy,                    // the last exchange has not ended
    Paused,                  // no new scan code before a time
    NotACode,                // a check-code entry that is not the expected number of ASCII digits
  };

  // The kinds without a field.
  AdmissionError(Kind kind) : kind_(kind) {}  // NOLINT: implicit on purpose

  static AdmissionError invalid_presentation(std::string message);
  static AdmissionError unreadable(AdmissionRefusal refusal);
  static AdmissionError paused(std::uint64_t not_before);
  static AdmissionError not_a_code(std::uint8_t digits);

  Kind kind() const { return kind_; }
  const std::string& check_message() const { return check_message_; }  // InvalidPresentation
  const AdmissionRefusal& refusal() const { return refusal_; }          // Unreadable
  std::uint64_t not_before() const { return number_; }                   // Paused
  std::uint8_t digits() const { return static_cast<std::uint8_t>(number_); }  // NotACode

  // The kind's name, e.g. "NotAsked"; the JavaScript error code.
  const char* name() const;
  // The display text, e.g. "the exchange does not ask for this now".
  std::string message() const;

  bool operator==(const AdmissionError&) const = default;

 private:
  Kind kind_;
  std::string check_message_;
  AdmissionRefusal refusal_ = RefusalKind::Malformed;
  std::uint64_t number_ = 0;
};

}  // namespace tovanik::transport::admission
