// UTF-8 helpers for turning operating-system bytes (paths, names) into text.
//
// lossy_utf8 replaces every maximal invalid subsequence by U+FFFD, following the "substitution of maximal
// subparts" practice of Unicode chapter 3, so one stray byte becomes one replacement character and a
// truncated sequence becomes one replacement character as a whole.
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "common/utf8/utf8.h"

namespace common::jsonl {

inline bool is_valid_utf8(std::string_view bytes) { return common::utf8::is_valid(bytes); }
inline std::string lossy_utf8(std::string_view bytes) { return common::utf8::to_lossy(bytes); }

// Trims the ASCII whitespace of line protocols: space, tab, line feed, form feed and carriage return.
// Vertical tab is deliberately not whitespace here.
std::string_view trim_ascii_whitespace(std::string_view text);

}  // namespace common::jsonl
