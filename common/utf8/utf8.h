// UTF-8 text helpers shared by every module that turns outside bytes (paths, names, environment values,
// typed input) into text: validation, lossy conversion, decoding one character, the Unicode White_Space
// class, trimming, cutting at a character boundary, and comparing without ASCII case.
//
// Validity follows the well-formed byte table of the Unicode standard: no overlong forms, no surrogates,
// nothing above U+10FFFF. Where bytes are not valid, the "maximal subpart" of an invalid sequence is one
// unit, so a stray byte and a truncated sequence each become one U+FFFD in lossy conversion.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common::utf8 {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD, encoded

constexpr bool is_continuation(unsigned char byte) noexcept { return byte >= 0x80 && byte <= 0xBF; }

// Bytes of the UTF-8 encoding of a scalar value.
constexpr std::size_t encoded_length(char32_t c) noexcept { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

struct Decoded {
  char32_t code_point = 0;  // U+FFFD when not valid
  // Bytes of the character when valid; otherwise bytes of the maximal invalid subpart (at least 1).
  std::size_t length = 0;
  bool valid = false;
};

// Decodes the character that starts at `offset` (which must be below text.size()). Kept inline: the
// glob and parser loops call it once per character.
inline Decoded decode_at(std::string_view text, std::size_t offset) noexcept {
  const auto byte = [&](std::size_t k) -> char32_t { return static_cast<unsigned char>(text[offset + k]); };
  const char32_t b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlongs
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlongs
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {0xFFFD, 1, false};
  }
  const std::size_t left = text.size() - offset;
  for (std::size_t k = 1; k <= need; ++k) {
    if (k >= left) return {0xFFFD, k, false};
    const char32_t b = byte(k);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {0xFFFD, k, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

// Unicode White_Space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000.
constexpr bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Byte length of the White_Space character that starts at `offset` (1 to 3), or 0 when there is none
// (also at or past the end). A separator counts only where its complete, valid encoding stands.
std::size_t white_space_length_at(std::string_view text, std::size_t offset) noexcept;

bool is_valid(std::string_view bytes) noexcept;

// Appends the UTF-8 encoding of `c` (which must be a scalar value: not a surrogate, at most U+10FFFF).
void append(std::string& out, char32_t c);

// `bytes` unchanged when valid; otherwise each maximal invalid subpart becomes U+FFFD.
std::string to_lossy(std::string_view bytes);

// `text` without White_Space characters at either end; invalid bytes are never white space.
std::string_view trim_white_space(std::string_view text) noexcept;

// The longest prefix of `text` of at most `max_bytes` bytes that does not end inside a character.
std::string_view cut(std::string_view text, std::size_t max_bytes) noexcept;

// Equal bytes, ASCII letters compared without case; every other byte (UTF-8 sequences included) must match
// exactly. For fixed ASCII words (configuration values, names) where locale-dependent folding is wrong.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

}  // namespace common::utf8
