/*
 * Translates cancel reasons and refusals into wire codes and readable text. A local refusal
 * becomes a code through cancel_code_for, and a received code becomes a reason through
 * reason_from_code. Several refusals share one code, so the peer learns less than the local text
 * tells. The numbers in these functions have to agree with each other.
 */
#include "transport/core/admission/refusal.h"

namespace tovanik::transport::admission {

// Spelled out case by case, so a number chosen by the peer is never cast straight into the enum; 0
// and 8 both give Unknown.
AdmissionCancelReason reason_from_code(std::uint32_t code) {
  switch (code) {
    case 1: return AdmissionCancelReason::User;
    case 2: return AdmissionCancelReason::Timeout;
    case 3: return AdmissionCancelReason::UnexpectedMessage;
    case 4: return AdmissionCancelReason::MismatchedSas;
    case 5: return AdmissionCancelReason::MismatchedCommitment;
    case 6: return AdmissionCancelReason::KeyMismatch;
    case 7: return AdmissionCancelReason::InvalidMessage;
    default: return AdmissionCancelReason::Unknown;
  }
}

std::optional<std::uint32_t> code_of(AdmissionCancelReason reason) {
  if (reason == AdmissionCancelReason::Unknown) return std::nullopt;
  // The code is the enumerator's position plus one: InvalidMessage, at position 6, gives 7.
  // Inserting a reason in the middle would shift these codes but not the ones in reason_from_code.
  return static_cast<std::uint32_t>(reason) + 1;
}

const char* text_of(AdmissionCancelReason reason) {
  switch (reason) {
    case AdmissionCancelReason::User: return "User";
    case AdmissionCancelReason::Timeout: return "Timeout";
    case AdmissionCancelReason::UnexpectedMessage: return "UnexpectedMessage";
    case AdmissionCancelReason::MismatchedSas: return "MismatchedSas";
    case AdmissionCancelReason::MismatchedCommitment: return "MismatchedCommitment";
    case AdmissionCancelReason::KeyMismatch: return "KeyMismatch";
    case AdmissionCancelReason::InvalidMessage: return "InvalidMessage";
    case AdmissionCancelReason::Unknown: return "Unknown";
  }
  return "Unknown";
}

std::string text_of(const AdmissionRefusal& refusal) {
  switch (refusal.kind()) {
    case RefusalKind::Cancelled: return "Cancelled";
    case RefusalKind::CancelledByPeer:
      // The reason is present for this kind by the rule of AdmissionRefusal::reason, so it can be
      // dereferenced; the inner call picks the overload for reasons.
      return std::string("CancelledByPeer { reason: ") + text_of(*refusal.reason()) + " }";
    case RefusalKind::WrongCheckCode: return "WrongCheckCode";
    case RefusalKind::AttemptsExhausted: return "AttemptsExhausted";
    case RefusalKind::MismatchedCommitment: return "MismatchedCommitment";
    case RefusalKind::Unauthentic: return "Unauthentic";
    case RefusalKind::BadSignature: return "BadSignature";
    case RefusalKind::UnexpectedMessage: return "UnexpectedMessage";
    case RefusalKind::Malformed: return "Malformed";
    case RefusalKind::UnsupportedVersion: return "UnsupportedVersion";
    case RefusalKind::OtherFlow: return "OtherFlow";
    case RefusalKind::RoleMismatch: return "RoleMismatch";
    case RefusalKind::Concurrent: return "Concurrent";
  }
  return "";
}

// Many kinds fold into one code: a Malformed refusal is sent as 7, which reason_from_code reads as
// InvalidMessage. Code 2 is not produced here, because a lapse is not a refusal and uses
// kLapseCancelCode.
std::optional<std::uint32_t> cancel_code_for(const AdmissionRefusal& refusal) {
  switch (refusal.kind()) {
    case RefusalKind::Cancelled: return 1;
    case RefusalKind::CancelledByPeer: return std::nullopt;
    case RefusalKind::WrongCheckCode:
    case RefusalKind::AttemptsExhausted: return 4;
    case RefusalKind::MismatchedCommitment: return 5;
    case RefusalKind::Unauthentic:
    case RefusalKind::BadSignature: return 6;
    case RefusalKind::UnexpectedMessage:
    case RefusalKind::OtherFlow:
    case RefusalKind::RoleMismatch:
    case RefusalKind::Concurrent: return 3;
    case RefusalKind::Malformed:
    case RefusalKind::UnsupportedVersion: return 7;
  }
  return std::nullopt;
}

}  // namespace tovanik::transport::admission
