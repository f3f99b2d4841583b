/*
 * Validates, repairs, cuts and classifies UTF-8 text. The validating, repairing and blank-testing
 * loops advance by the length that sequence_length returns, and decode relies on that check having
 * passed. The cut looks only at continuation bytes, so it expects text that is already valid.
 */
#include "resource-monitor/text.h"

#include <cstdint>

namespace tovanik::monitor {
namespace {

// Length of the valid UTF-8 sequence at `at`, or 0 with `bad` set to the length of the maximal
// prefix of a valid sequence (at least 1) when the bytes there are not valid.
std::size_t sequence_length(std::string_view s, std::size_t at, std::size_t& bad) {
  auto byte = [&](std::size_t i) -> unsigned { return static_cast<unsigned char>(s[i]); };
  unsigned b0 = byte(at);
  if (b0 < 0x80) return 1;
  std::size_t need;
  // These bounds apply to the second byte alone. The raised lower bounds after E0 and F0 exclude
  // overlong forms, the lowered upper bound after ED excludes surrogates, and the one after F4
  // excludes values above U+10FFFF.
  unsigned lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (at + k >= s.size()) {
      bad = k;
      return 0;
    }
    unsigned b = byte(at + k);
    unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      // The offending byte is not counted, so the caller looks at it again as a possible start: in
      // E2 41, bad is 1 and the 41 survives.
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

// Needs a length and bytes already accepted by sequence_length, as it checks nothing itself. C3 A9
// gives (3 << 6) | 0x29 = 0xE9.
std::uint32_t decode(std::string_view s, std::size_t at, std::size_t len) {
  auto byte = [&](std::size_t i) -> std::uint32_t { return static_cast<unsigned char>(s[i]); };
  switch (len) {
    case 1: return byte(at);
    case 2: return ((byte(at) & 0x1F) << 6) | (byte(at + 1) & 0x3F);
    case 3: return ((byte(at) & 0x0F) << 12) | ((byte(at + 1) & 0x3F) << 6) | (byte(at + 2) & 0x3F);
    default:
      return ((byte(at) & 0x07) << 18) | ((byte(at + 1) & 0x3F) << 12) | ((byte(at + 2) & 0x3F) << 6) |
             (byte(at + 3) & 0x3F);
  }
}

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0, bad = 0;
  while (i < bytes.size()) {
    std::size_t n = sequence_length(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0, bad = 0;
  while (i < bytes.size()) {
    std::size_t n = sequence_length(bytes, i, bad);
    if (n == 0) {
      // One replacement stands for the whole invalid prefix, so E2 82 at the end of the text gives
      // a single U+FFFD.
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view cut_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // The text is longer than max_bytes here, so text[at] exists. Stepping back over continuation
  // bytes stops at the start of the character that does not fit.
  std::size_t at = max_bytes;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return text.substr(0, at);
}

void cut_utf8_in_place(std::string& text, std::size_t max_bytes) {
  // Only the size of the view is used, so it does not matter that resize changes the text beneath
  // it.
  text.resize(cut_utf8(text, max_bytes).size());
}

bool is_blank(std::string_view text) {
  std::size_t i = 0, bad = 0;
  while (i < text.size()) {
    std::size_t n = sequence_length(text, i, bad);
    // The order matters: decode may run only once the length is known to be nonzero. An invalid
    // byte makes the text not blank.
    if (n == 0 || !is_white_space(decode(text, i, n))) return false;
    i += n;
  }
  return true;
}

}  // namespace tovanik::monitor
