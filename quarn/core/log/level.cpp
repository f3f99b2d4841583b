#include "quarn/core/log/level.h"

#include <cstdint>
#include <string>

namespace quarn_search::log {
namespace {

bool is_unicode_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the UTF-8 character starting at `i` (assumed well-formed enough for white-space tests);
// returns the code point and its length, or a length of 1 with an impossible code point on bad bytes.
std::pair<std::uint32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {0xFFFFFFFF, 1};
  std::uint32_t c = len == 1 ? b : b & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, len};
}

std::string_view trim_unicode_space(std::string_view s) {
  while (!s.empty()) {
    const auto [c, len] = decode_at(s, 0);
    if (!is_unicode_space(c)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Walk back to the start of the last character.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    const auto [c, len] = decode_at(s, start);
    if (start + len != s.size() || !is_unicode_space(c)) break;
    s.remove_suffix(len);
  }
  return s;
}

}  // namespace

std::optional<Level> level_from_word(std::string_view word) {
  std::string lower(word);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  return std::nullopt;
}

Level parse_log_level(std::optional<std::string_view> text) {
  if (!text) return Level::Info;
  // Only ASCII letters can spell a level name, so ASCII lower-casing decides the same as full Unicode
  // lower-casing would.
  return level_from_word(trim_unicode_space(*text)).value_or(Level::Info);
}

std::string_view level_label(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "?????";
}

}  // namespace quarn_search::log
