// UTF-8 helpers for texts that come from the operating system or the host.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/utf8/utf8.h"

namespace tovanik::monitor {

inline bool is_valid_utf8(std::string_view bytes) { return common::utf8::is_valid(bytes); }

// Converts bytes to UTF-8, replacing each maximal invalid subsequence by U+FFFD.
inline std::string utf8_lossy(std::string_view bytes) { return common::utf8::to_lossy(bytes); }

// Cuts a UTF-8 text to at most `max_bytes` bytes at the largest character boundary not above it.
inline std::string_view cut_utf8(std::string_view text, std::size_t max_bytes) {
  return common::utf8::cut(text, max_bytes);
}
inline void cut_utf8_in_place(std::string& text, std::size_t max_bytes) {
  text.resize(common::utf8::cut(text, max_bytes).size());
}

// True when the text is empty or consists only of Unicode white space (invalid bytes are not).
inline bool is_blank(std::string_view text) { return common::utf8::trim_white_space(text).empty(); }

}  // namespace tovanik::monitor
