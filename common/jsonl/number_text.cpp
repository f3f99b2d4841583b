/*
 * Turns floating-point values into decimal text in two steps. shortest_digits_of() reduces the
 * magnitude to bare digits and a decimal exponent, then append_plain() or the exponent branch of
 * format_f32() places the point. The digits carry no sign, so each formatter writes it beforehand.
 */
#include "common/jsonl/number_text.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace common::jsonl {

namespace {

// Digits d1..dn with the first at 10^exponent, in plain notation with at least one fraction digit.
void append_plain(std::string& out, const std::string& digits, int exponent) {
  const int n = static_cast<int>(digits.size());
  // Digits "1" with exponent 2 get 2 - 1 + 1 = 2 zeros: 100.0.
  if (exponent >= n - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent - n + 1), '0');
    out += ".0";
  } else if (exponent >= 0) {
    out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
    out += '.';
    out.append(digits, static_cast<std::size_t>(exponent + 1));
  } else {
    // Digits "5" with exponent -2 get one zero after the point: 0.05.
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
}

}  // namespace

template <typename F>
static DecimalDigits shortest_digits_of(F value) {
  DecimalDigits result;
  value = std::fabs(value);
  if (value == 0) {
    result.digits.push_back('0');
    return result;
  }
  // Scientific form of the shortest round-trip representation: d[.ddd]e(+|-)XX
  char scratch[64];
  auto [end, ec] = std::to_chars(scratch, scratch + sizeof scratch, value, std::chars_format::scientific);
  std::string_view text(scratch, static_cast<std::size_t>(end - scratch));
  std::size_t e = text.find('e');
  for (char c : text.substr(0, e))
    if (c != '.') result.digits += c;
  while (result.digits.size() > 1 && result.digits.back() == '0') result.digits.pop_back();
  std::string_view exp = text.substr(e + 1);
  // from_chars accepts a minus sign but no plus sign.
  if (!exp.empty() && exp[0] == '+') exp.remove_prefix(1);
  std::from_chars(exp.data(), exp.data() + exp.size(), result.exponent);
  return result;
}

DecimalDigits shortest_digits(float value) { return shortest_digits_of(value); }
DecimalDigits shortest_digits(double value) { return shortest_digits_of(value); }

std::string format_f32(float value) {
  if (!std::isfinite(value)) return "null";
  std::string out;
  // signbit also catches negative zero, which value < 0 would miss.
  if (std::signbit(value)) out += '-';
  if (value == 0) return out + "0.0";
  auto [digits, exponent] = shortest_digits(value);
  const int n = static_cast<int>(digits.size());
  if (exponent >= -6 && exponent <= 12) {
    append_plain(out, digits, exponent);
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    // Exponent 0 cannot get here, as -6 to 12 is handled above.
    out += exponent > 0 ? '+' : '-';
    out += std::to_string(exponent < 0 ? -exponent : exponent);
  }
  return out;
}

std::string plain_decimal(double value) {
  std::string out = value < 0 ? "-" : "";
  auto [digits, exponent] = shortest_digits(value);
  if (digits == "0") return out + "0.0";
  // 2^64 has 17 shortest digits and exponent 19, so three zeros follow: 18446744073709552000.0.
  append_plain(out, digits, exponent);
  return out;
}

}  // namespace common::jsonl
