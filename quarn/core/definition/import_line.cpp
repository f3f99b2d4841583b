#include "quarn/core/definition/import_line.h"

#include <cstddef>

namespace quarn_search {
namespace {

// Byte length of the White_Space character at the start of `s`, or 0 when it starts with
// anything else. The set: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
std::size_t leading_space_length(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  if (s.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
  }
  if (s.size() < 3) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  const auto b2 = static_cast<unsigned char>(s[2]);
  if (b0 == 0xE1) return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;
  if (b0 == 0xE2 && b1 == 0x80) {
    return ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) ? 3 : 0;
  }
  if (b0 == 0xE2 && b1 == 0x81) return b2 == 0x9F ? 3 : 0;
  if (b0 == 0xE3) return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;
  return 0;
}

bool space_or_tab_at(std::string_view s, std::size_t i) {
  return i < s.size() && (s[i] == ' ' || s[i] == '\t');
}

bool ascii_blank(char c) {  // vertical tab deliberately not included
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

}  // namespace

bool is_import_line(std::string_view line) noexcept {
  std::string_view s = line;
  while (const std::size_t n = leading_space_length(s)) s.remove_prefix(n);

  if (s.starts_with("import")) return space_or_tab_at(s, 6);
  if (s.starts_with("use")) return space_or_tab_at(s, 3);
  if (s.starts_with("from ")) return s.size() > 5 && (s[5] == '"' || s[5] == '\'');
  if (s.starts_with("require")) return s.substr(7).starts_with("(") || s.substr(7).starts_with(" (");
  if (s.starts_with("#")) {
    std::size_t i = 1;
    while (i < s.size() && ascii_blank(s[i])) ++i;
    return s.substr(i).starts_with("include") && space_or_tab_at(s, i + 7);
  }
  return false;
}

}  // namespace quarn_search
