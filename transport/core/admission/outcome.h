// How an exchange ended: admitted (with the peer's checked presentation), refused, or lapsed.
#pragma once

#include <variant>

#include "transport/core/admission/presentation.h"
#include "transport/core/admission/refusal.h"

namespace tovanik::transport::admission {

namespace outcome {
struct Admitted {
  Presentation peer;  // decoded, checked, and its transcript signature verified
  bool operator==(const Admitted&) const = default;
};
struct Refused {
  AdmissionRefusal refusal;
  bool operator==(const Refused&) const = default;
};
struct Lapsed {
  bool operator==(const Lapsed&) const = default;
};
}  // namespace outcome

using AdmissionOutcome = std::variant<outcome::Admitted, outcome::Refused, outcome::Lapsed>;

}  // namespace tovanik::transport::admission
