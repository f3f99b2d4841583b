// Lossy UTF-8 rendering of byte strings (paths, file names) for messages and logs.
//
// Contract: `to_lossy_utf8` returns its input unchanged when it is valid UTF-8; every maximal invalid
// subsequence is replaced by U+FFFD, so the result is always valid UTF-8. `is_valid_utf8` tells whether a
// byte string is UTF-8 as is. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/utf8/utf8.h"

namespace quarn_search {

inline bool is_valid_utf8(std::string_view bytes) { return common::utf8::is_valid(bytes); }
inline std::string to_lossy_utf8(std::string_view bytes) { return common::utf8::to_lossy(bytes); }

}  // namespace quarn_search
