// Texts of values met where another type was expected, shared by the MessagePack and JSON record readers.
// Pure; safe from any thread.
#pragma once

#include <string>

namespace quarn_service {

// A float as error texts show it: shortest round-trip digits without exponent, ".0" added when the value
// is finite and has no decimal point ("3.0", "-0.0", "10000000000000000.0"); "NaN", "inf", "-inf".
std::string float_text(double value);

}  // namespace quarn_service
