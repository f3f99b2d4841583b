// Byte classes of the definition scanners. Bytes are never decoded: every byte of 0x80 and above
// counts as an identifier byte, so a multi-byte character is simply part of a name.
#pragma once

#include <cstddef>

namespace quarn_search::definition {

// Space, tab, line feed, form feed, carriage return. Vertical tab is deliberately not a blank.
constexpr bool is_blank(unsigned char b) noexcept {
  return b == ' ' || b == '\t' || b == '\n' || b == '\f' || b == '\r';
}

constexpr bool is_ascii_letter(unsigned char b) noexcept {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
}

constexpr bool is_ascii_digit(unsigned char b) noexcept { return b >= '0' && b <= '9'; }

constexpr bool is_ident_start(unsigned char b) noexcept {
  return is_ascii_letter(b) || b == '$' || b == '_' || b >= 0x80;
}

constexpr bool is_ident_char(unsigned char b) noexcept {
  return is_ident_start(b) || is_ascii_digit(b);
}

// End of the run of identifier bytes that starts at `pos` (pos itself when there is none).
// Scans 16 bytes at a time; never reads at or past `len`.
std::size_t ident_run_end(const unsigned char* text, std::size_t pos, std::size_t len) noexcept;

// The plain byte-at-a-time version: the reference the vector scan is tested against.
std::size_t ident_run_end_scalar(const unsigned char* text, std::size_t pos,
                                 std::size_t len) noexcept;

}  // namespace quarn_search::definition
