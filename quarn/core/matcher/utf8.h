// Minimal UTF-8 helpers for needle text. Needles are meant to be valid UTF-8; a byte that does not start a
// complete, well-formed sequence is taken as a one-byte character, so decoding never reads past the end.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarn_search::neo_plinket {

inline constexpr bool is_continuation_byte(std::uint8_t b) { return b >= 0x80 && b <= 0xBF; }

struct DecodedChar {
  std::uint32_t code_point;  // the byte itself for a malformed one-byte character
  std::size_t length;        // 1 to 4
  bool valid;
};

inline DecodedChar decode_utf8(const std::uint8_t* p, std::size_t remaining) {
  std::uint8_t b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t len;
  std::uint32_t cp;
  std::uint32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {b0, 1, false};
  }
  if (remaining < len) return {b0, 1, false};
  for (std::size_t i = 1; i < len; ++i) {
    if (!is_continuation_byte(p[i])) return {b0, 1, false};
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {b0, 1, false};
  return {cp, len, true};
}

inline std::size_t encode_utf8(std::uint32_t cp, std::uint8_t out[4]) {
  if (cp < 0x80) {
    out[0] = static_cast<std::uint8_t>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<std::uint8_t>(0xC0 | (cp >> 6));
    out[1] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<std::uint8_t>(0xE0 | (cp >> 12));
    out[1] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<std::uint8_t>(0xF0 | (cp >> 18));
  out[1] = static_cast<std::uint8_t>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
  return 4;
}

}  // namespace quarn_search::neo_plinket
