// Quoting for debug texts (log fields): a text between double quotes with '"', '\\' and control characters
// escaped ("\n", "\t", "\r", "\0", other controls as "\u{XX}"). Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quarn_search {

std::string debug_quote(std::string_view text);

}  // namespace quarn_search
