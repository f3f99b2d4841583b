// UTF-8 helpers for texts that come from the operating system or the host.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovanik::monitor {

bool is_valid_utf8(std::string_view bytes);

// Converts bytes to UTF-8, replacing each maximal invalid subsequence by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Cuts a UTF-8 text to at most `max_bytes` bytes at the largest character boundary not above it.
std::string_view cut_utf8(std::string_view text, std::size_t max_bytes);
void cut_utf8_in_place(std::string& text, std::size_t max_bytes);

// True when the (valid UTF-8) text is empty or consists only of Unicode white space.
bool is_blank(std::string_view text);

}  // namespace tovanik::monitor
