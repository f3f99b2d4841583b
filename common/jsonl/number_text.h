// Number texts of JSON output and messages: shortest round-trip digits and the float notation the
// line protocols write. Pure functions; safe from any thread.
#pragma once

#include <string>

namespace common::jsonl {

// The text of a 32-bit float member: shortest round-trip digits, plain notation for decimal
// exponents -6..12 (always with a fraction: 100.0, 12.5, 0.000001), exponent notation otherwise
// (1e-7, 1.2345679e+13), null for NaN and infinities.
std::string format_f32(float value);

// The shortest decimal digits of a value (no trailing zeros) and the exponent of its first digit:
// value = d1.d2...dn x 10^exponent. Zero gives "0" and 0. The magnitude is used.
struct DecimalDigits {
  std::string digits;
  int exponent = 0;
};
DecimalDigits shortest_digits(float value);
DecimalDigits shortest_digits(double value);

// Plain decimal notation of a finite value, always with a fraction, so it never reads like an integer:
// 3.0, -1.5, 0.001, 18446744073709552000.0.
std::string plain_decimal(double value);

}  // namespace common::jsonl
