/*
 * Builds the errors that carry a field and turns any error into a code name or a display text. The
 * factories set the kind and its one field, and message() picks the field to read by that kind, so
 * a kind with a field should come from its factory: a Paused made by the plain constructor reads
 * "none before 0".
 */
#include "transport/core/admission/admission_error.h"

#include <string>

namespace tovanik::transport::admission {

AdmissionError AdmissionError::invalid_presentation(std::string message) {
  AdmissionError e(Kind::InvalidPresentation);
  e.check_message_ = std::move(message);
  return e;
}

AdmissionError AdmissionError::unreadable(AdmissionRefusal refusal) {
  AdmissionError e(Kind::Unreadable);
  e.refusal_ = refusal;
  return e;
}

AdmissionError AdmissionError::paused(std::uint64_t not_before) {
  AdmissionError e(Kind::Paused);
  // number_ is shared with NotACode and means a time only under this kind; paused(5000) reads
  // "none before 5000".
  e.number_ = not_before;
  return e;
}

AdmissionError AdmissionError::not_a_code(std::uint8_t digits) {
  AdmissionError e(Kind::NotACode);
  e.number_ = digits;
  return e;
}

const char* AdmissionError::name() const {
  // Without a default, a compiler that checks enum switches can point out a new kind that has no
  // name here.
  switch (kind_) {
    case Kind::InvalidPresentation: return "InvalidPresentation";
    case Kind::InvalidRendezvous: return "InvalidRendezvous";
    case Kind::Unreadable: return "Unreadable";
    case Kind::NotAsked: return "NotAsked";
    case Kind::SignatureDoesNotVerify: return "SignatureDoesNotVerify";
    case Kind::CodeLapsed: return "CodeLapsed";
    case Kind::Busy: return "Busy";
    case Kind::Paused: return "Paused";
    case Kind::NotACode: return "NotACode";
  }
  // Reached only by a value outside the enumeration.
  return "";
}

std::string AdmissionError::message() const {
  switch (kind_) {
    case Kind::InvalidPresentation: return "the presentation is invalid: " + check_message_;
    case Kind::InvalidRendezvous: return "the rendezvous is longer than 255 bytes";
    case Kind::Unreadable: return "the other side's first message cannot be taken: " + text_of(refusal_);
    case Kind::NotAsked: return "the exchange does not ask for this now";
    case Kind::SignatureDoesNotVerify: return "the signature does not verify against the presented long-term key";
    case Kind::CodeLapsed: return "the scanned code has lapsed";
    case Kind::Busy: return "the last one has not ended";
    case Kind::Paused: return "none before " + std::to_string(number_);
    case Kind::NotACode: return "an entry is " + std::to_string(number_) + " ASCII digits";
  }
  return "";
}

}  // namespace tovanik::transport::admission
