/*
 * Validates, converts, trims, cuts, encodes and compares UTF-8 text. Validation, conversion and
 * trimming rest on decode_at, whose length is at least 1 even for invalid bytes, so the forward
 * loops always advance. Cutting and comparing look at raw bytes and accept invalid text.
 */
#include "common/utf8/utf8.h"

namespace common::utf8 {

std::size_t white_space_length_at(std::string_view text, std::size_t offset) noexcept {
  if (offset >= text.size()) return 0;
  const Decoded d = decode_at(text, offset);
  return d.valid && is_white_space(d.code_point) ? d.length : 0;
}

bool is_valid(std::string_view bytes) noexcept {
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_at(bytes, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

std::string to_lossy(std::string_view bytes) {
  std::string out;
  // A starting size, not a bound: one stray byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_at(bytes, i);
    if (d.valid) {
      out.append(bytes.substr(i, d.length));
    } else {
      out.append(kReplacement);
    }
    i += d.length;
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  while (const std::size_t n = white_space_length_at(text, 0)) text.remove_prefix(n);
  while (!text.empty()) {
    // The last character starts at most three continuation bytes before the end.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const std::size_t n = white_space_length_at(text, start);
    // The character must also reach the end. In "x", E3 80 80, 80 the scan stops at E3 and finds a
    // 3-byte space, but 1 + 3 is not 5, so the stray last byte ends the trim.
    if (n == 0 || start + n != text.size()) break;
    text.remove_suffix(n);
  }
  return text;
}

std::string_view cut(std::string_view text, std::size_t max_bytes) noexcept {
  if (text.size() <= max_bytes) return text;
  // In bounds, since the text is longer than max_bytes. Cutting E2 82 AC at 2 backs off over AC
  // and 82 to 0 and gives an empty view.
  std::size_t at = max_bytes;  // the first byte left out; back off while it continues a character
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return text.substr(0, at);
}

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+20AC becomes E2 82 AC: the top 4 bits, then two groups of 6.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace common::utf8
