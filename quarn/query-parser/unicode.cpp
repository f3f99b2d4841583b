#include "quarn/query-parser/unicode.h"

#include <unicode/uchar.h>

#include <cstdint>

namespace quarn_query_parser::unicode {
namespace {

// The lead bytes of multi-byte White_Space encodings (C2, E1, E2, E3) never occur as continuation
// bytes, so matching their byte patterns at any offset cannot split a valid character.
std::uint8_t byte_at(std::string_view text, std::size_t pos) {
  return static_cast<std::uint8_t>(text[pos]);
}

// Decodes one UTF-8 character at `pos`; returns its code point (or -1 for an invalid sequence) and
// advances `pos` past it (one byte for an invalid sequence).
std::int32_t decode_at(std::string_view text, std::size_t& pos) {
  const std::uint8_t lead = byte_at(text, pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length;
  std::int32_t code;
  std::int32_t minimum;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07, minimum = 0x10000;
  } else {
    ++pos;
    return -1;
  }
  if (text.size() - pos < length) {
    ++pos;
    return -1;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t next = byte_at(text, pos + i);
    if ((next & 0xC0) != 0x80) {
      ++pos;
      return -1;
    }
    code = (code << 6) | (next & 0x3F);
  }
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    ++pos;
    return -1;
  }
  pos += length;
  return code;
}

bool is_alphanumeric(std::int32_t code) {
  if (code < 0) {
    return false;
  }
  if (code < 0x80) {
    return (code >= '0' && code <= '9') || ((code | 0x20) >= 'a' && (code | 0x20) <= 'z');
  }
  if (u_hasBinaryProperty(code, UCHAR_ALPHABETIC)) {
    return true;
  }
  const auto category = u_charType(code);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

}  // namespace

std::size_t white_space_length_at(std::string_view text, std::size_t pos) noexcept {
  if (pos >= text.size()) {
    return 0;
  }
  const std::size_t left = text.size() - pos;
  const std::uint8_t b0 = byte_at(text, pos);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) {
    return 1;
  }
  if (b0 == 0xC2) {
    if (left < 2) {
      return 0;
    }
    const std::uint8_t b1 = byte_at(text, pos + 1);
    return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;  // U+0085, U+00A0
  }
  if (b0 < 0xE1 || b0 > 0xE3 || left < 3) {
    return 0;
  }
  const std::uint8_t b1 = byte_at(text, pos + 1);
  const std::uint8_t b2 = byte_at(text, pos + 2);
  switch (b0) {
    case 0xE1:  // U+1680
      return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;
    case 0xE2:
      if (b1 == 0x80) {  // U+2000..U+200A, U+2028, U+2029, U+202F
        return ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) ? 3 : 0;
      }
      return (b1 == 0x81 && b2 == 0x9F) ? 3 : 0;  // U+205F
    default:  // 0xE3: U+3000
      return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;
  }
}

bool contains_white_space(std::string_view text) noexcept {
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    if (white_space_length_at(text, pos) != 0) {
      return true;
    }
  }
  return false;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t length;
  while ((length = white_space_length_at(text, 0)) != 0) {
    text.remove_prefix(length);
  }
  bool trimmed = true;
  while (trimmed && !text.empty()) {
    trimmed = false;
    for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
      if (white_space_length_at(text, text.size() - length) == length) {
        text.remove_suffix(length);
        trimmed = true;
        break;
      }
    }
  }
  return text;
}

bool contains_alphanumeric(std::string_view text) noexcept {
  for (std::size_t pos = 0; pos < text.size();) {
    if (is_alphanumeric(decode_at(text, pos))) {
      return true;
    }
  }
  return false;
}

bool TokenSplitter::next(std::string_view& token) noexcept {
  while (pos_ < text_.size()) {
    const std::size_t skip = white_space_length_at(text_, pos_);
    if (skip == 0) {
      break;
    }
    pos_ += skip;
  }
  if (pos_ >= text_.size()) {
    return false;
  }
  const std::size_t start = pos_;
  while (pos_ < text_.size() && white_space_length_at(text_, pos_) == 0) {
    ++pos_;
  }
  token = text_.substr(start, pos_ - start);
  return true;
}

}  // namespace quarn_query_parser::unicode
