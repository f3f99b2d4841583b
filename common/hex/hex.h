// Hexadecimal text of bytes: two lowercase digits a byte when writing; either case accepted when reading.
// Header-only; pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common::hex {

inline constexpr char kDigits[] = "0123456789abcdef";

// The value of one digit, either case, or -1 for any other character.
constexpr int digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends two lowercase digits for each byte.
inline void append(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::size_t at = out.size();
  out.resize(at + 2 * bytes.size());
  char* p = out.data() + at;
  for (const std::uint8_t b : bytes) {
    *p++ = kDigits[b >> 4];
    *p++ = kDigits[b & 15];
  }
}

inline std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  append(out, bytes);
  return out;
}

// Fills `out` from exactly 2 * out.size() digits of `text` (the caller checks the length); on a character
// that is not a digit, its position in `text` (the first one), with `out` partly written.
inline std::expected<void, std::size_t> decode_into(std::string_view text, std::span<std::uint8_t> out) noexcept {
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = digit_value(text[2 * i]);
    if (hi < 0) return std::unexpected(2 * i);
    const int lo = digit_value(text[2 * i + 1]);
    if (lo < 0) return std::unexpected(2 * i + 1);
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return {};
}

// The bytes of `text`, or nothing for an odd length or a character that is not a digit.
inline std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  if (!decode_into(text, out)) return std::nullopt;
  return out;
}

}  // namespace common::hex
