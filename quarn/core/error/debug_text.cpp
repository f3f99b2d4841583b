/*
 * Builds the quoted text in one pass over the bytes: ASCII goes through a switch, and anything
 * from 0x80 up is decoded as UTF-8 and classified by ICU.
 */
#include "quarn/core/error/debug_text.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "common/utf8/utf8.h"

namespace quarn_search {

namespace {

bool escaped_unicode(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND);
  }
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const auto d = common::utf8::decode_at(text, i);
      if (d.valid && escaped_unicode(d.code_point)) {
        out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(d.code_point));
      } else {
        out.append(text.substr(i, d.length));
      }
      // Advances past the whole sequence, so continuation bytes are not decoded again; this relies
      // on a decoded length of at least 1.
      i += d.length;
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace quarn_search
