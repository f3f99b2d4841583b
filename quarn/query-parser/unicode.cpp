/*
 * Classifies and splits UTF-8 text that may be malformed. The alphanumeric test decodes character
 * by character and asks ICU about anything beyond ASCII, while the white space test and the
 * splitter match separator encodings at byte positions and decode nothing themselves.
 */
#include "quarn/query-parser/unicode.h"

#include <unicode/uchar.h>

#include <cstdint>

#include "common/utf8/utf8.h"

namespace quarn_query_parser::unicode {
namespace {

// Decodes one UTF-8 character at `pos`; returns its code point (or -1 for an invalid sequence) and
// advances `pos` past it (one byte for an invalid sequence).
std::int32_t decode_at(std::string_view text, std::size_t& pos) {
  const common::utf8::Decoded d = common::utf8::decode_at(text, pos);
  if (!d.valid) {
    // Stepping one byte, not the length the lead byte promises, keeps a valid character right
    // behind a broken sequence visible.
    ++pos;
    return -1;
  }
  pos += d.length;
  return static_cast<std::int32_t>(d.code_point);
}

bool is_alphanumeric(std::int32_t code) {
  if (code < 0) {
    return false;
  }
  if (code < 0x80) {
    // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 0x61, while '@' becomes
    // 0x60 and '[' 0x7B, just outside the range.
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

bool contains_white_space(std::string_view text) noexcept {
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    if (common::utf8::white_space_length_at(text, pos) != 0) {
      return true;
    }
  }
  return false;
}

bool contains_alphanumeric(std::string_view text) noexcept {
  for (std::size_t pos = 0; pos < text.size();) {
    if (is_alphanumeric(decode_at(text, pos))) {
      return true;
    }
  }
  return false;
}

// The token is a view into the splitter's text, and it is left unchanged when the result is false.
bool TokenSplitter::next(std::string_view& token) noexcept {
  while (pos_ < text_.size()) {
    const std::size_t skip = common::utf8::white_space_length_at(text_, pos_);
    if (skip == 0) {
      break;
    }
    pos_ += skip;
  }
  if (pos_ >= text_.size()) {
    return false;
  }
  const std::size_t start = pos_;
  while (pos_ < text_.size() && common::utf8::white_space_length_at(text_, pos_) == 0) {
    ++pos_;
  }
  token = text_.substr(start, pos_ - start);
  return true;
}

}  // namespace quarn_query_parser::unicode
