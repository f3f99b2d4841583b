// Quoting for debug texts (log fields, canonical record texts): a text between double quotes with '"',
// '\\' and control characters escaped ("\n", "\t", "\r", "\0", other controls as "\u{XX}"). Characters
// that do not print (format, separator other than the blank, private-use, unassigned code points) and
// combining marks (Grapheme_Extend) are written "\u{h}" as well, h in lower-case hex without leading zeros;
// the single quote stays as it is. Bytes that are not valid UTF-8 are copied unchanged.
// Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quarn_search {

std::string debug_quote(std::string_view text);

}  // namespace quarn_search
