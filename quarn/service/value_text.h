// Texts of values met where another type was expected, shared by the MessagePack and JSON record readers.
// Pure; safe from any thread.
#pragma once

#include <string>

namespace quarn_service {

// A float as error texts show it: the plain decimal of common/jsonl for finite values ("3.0", "-0.0",
// "10000000000000000.0"), and "NaN", "inf", "-inf", which MessagePack can carry and JSON cannot.
std::string float_text(double value);

}  // namespace quarn_service
