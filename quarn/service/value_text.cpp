/*
 * Turns a double into text, settling NaN and the infinities before plain_decimal takes the rest.
 */
#include "quarn/service/value_text.h"

#include <cmath>

#include "common/jsonl/number_text.h"

namespace quarn_service {

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return common::jsonl::plain_decimal(v);
}

}  // namespace quarn_service
