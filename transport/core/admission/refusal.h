// Why an exchange ended refused (`AdmissionRefusal`), and the reason a Cancel body carries
// (`AdmissionCancelReason`) with its wire codes. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tovanik::transport::admission {

enum class AdmissionCancelReason : std::uint8_t {
  User,
  Timeout,
  UnexpectedMessage,
  MismatchedSas,
  MismatchedCommitment,
  KeyMismatch,
  InvalidMessage,
  Unknown,  // any received code outside 1..7; never sent
};

// Codes 1..7 give their reasons; every other code (0 included) is Unknown.
AdmissionCancelReason reason_from_code(std::uint32_t code);
// The code that stands for a reason; none for Unknown.
std::optional<std::uint32_t> code_of(AdmissionCancelReason reason);
// The kind's name, e.g. "MismatchedSas".
const char* text_of(AdmissionCancelReason reason);

enum class RefusalKind : std::uint8_t {
  Cancelled,
  CancelledByPeer,
  WrongCheckCode,
  AttemptsExhausted,
  MismatchedCommitment,
  Unauthentic,
  BadSignature,
  UnexpectedMessage,
  Malformed,
  UnsupportedVersion,
  OtherFlow,
  RoleMismatch,
  Concurrent,
};

// A refusal kind; only CancelledByPeer carries a reason, read from the peer's Cancel code.
class AdmissionRefusal {
 public:
  // Any kind but CancelledByPeer (use by_peer for that one).
  constexpr AdmissionRefusal(RefusalKind kind) : kind_(kind) {}  // NOLINT: implicit on purpose
  static constexpr AdmissionRefusal by_peer(AdmissionCancelReason reason) {
    AdmissionRefusal refusal(RefusalKind::CancelledByPeer);
    refusal.reason_ = reason;
    return refusal;
  }

  constexpr RefusalKind kind() const { return kind_; }
  // The peer's reason; present only for CancelledByPeer.
  constexpr std::optional<AdmissionCancelReason> reason() const {
    if (kind_ != RefusalKind::CancelledByPeer) return std::nullopt;
    return reason_;
  }

  constexpr bool operator==(const AdmissionRefusal& other) const {
    return kind_ == other.kind_ && (kind_ != RefusalKind::CancelledByPeer || reason_ == other.reason_);
  }

 private:
  RefusalKind kind_;
  AdmissionCancelReason reason_ = AdmissionCancelReason::Unknown;
};

// The kind's name; CancelledByPeer reads "CancelledByPeer { reason: Timeout }".
std::string text_of(const AdmissionRefusal& refusal);

// The Cancel code a side sends when it refuses; none for CancelledByPeer (the peer already knows).
std::optional<std::uint32_t> cancel_code_for(const AdmissionRefusal& refusal);

// The Cancel code sent when an exchange lapses (its deadline passed).
inline constexpr std::uint32_t kLapseCancelCode = 2;

}  // namespace tovanik::transport::admission
