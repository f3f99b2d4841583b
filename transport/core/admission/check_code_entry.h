// Reading what the user typed as a check code. White space anywhere is ignored (people type
// "4 2" or paste "42\n"); what is left must be exactly two ASCII digits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovanik::transport::admission {

namespace side {
// The entry without its Unicode White_Space characters (tab, line feed, vertical tab, form feed,
// carriage return, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000). Bytes that are not valid UTF-8 are kept as they are.
std::string entry(std::string_view text);
}  // namespace side

inline constexpr std::uint8_t kCheckCodeDigits = 2;

// The number typed (0..99) when the entry, white space removed, is exactly two ASCII digits.
std::optional<std::uint8_t> read_check_code(std::string_view text);

}  // namespace tovanik::transport::admission
