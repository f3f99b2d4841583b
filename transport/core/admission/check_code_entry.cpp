#include "transport/core/admission/check_code_entry.h"

namespace tovanik::transport::admission {
namespace {

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The length of the valid UTF-8 sequence at the start of `text` and its code point; 0 when the
// first byte does not start one.
std::size_t decode(std::string_view text, char32_t& out) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t c = 0;
  char32_t min = 0;
  if (lead < 0x80) {
    out = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, c = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, c = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, c = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(i) & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  out = c;
  return length;
}

}  // namespace

std::string side::entry(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    char32_t c = 0;
    std::size_t length = decode(text, c);
    if (length == 0) {
      length = 1;  // an invalid byte is kept, and is never a digit
    } else if (white_space(c)) {
      text.remove_prefix(length);
      continue;
    }
    out.append(text.substr(0, length));
    text.remove_prefix(length);
  }
  return out;
}

std::optional<std::uint8_t> read_check_code(std::string_view text) {
  const std::string rest = side::entry(text);
  if (rest.size() != kCheckCodeDigits) return std::nullopt;
  for (const char c : rest)
    if (c < '0' || c > '9') return std::nullopt;
  return static_cast<std::uint8_t>((rest[0] - '0') * 10 + (rest[1] - '0'));
}

}  // namespace tovanik::transport::admission
