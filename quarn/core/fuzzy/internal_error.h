// Internal-consistency stops of the matcher: states that correct construction and kernels never reach.
// They print a fixed message and end the process; they are never used for ordinary input.
#pragma once

#include <cstddef>
#include <string_view>

namespace quarn_search::neo_plinket {

[[noreturn]] void internal_error(std::string_view message);

// Stops the process when a list is too long to be numbered in 32 bits.
void check_haystack_count(std::size_t count);

inline constexpr std::string_view kMaxNotFound = "could not find max score in score matrix final row";
inline constexpr std::string_view kIndexOverflow = "haystack byte index will overflow u32";
inline constexpr std::string_view kLiteralFuzzy =
    "internal error: entered unreachable code: fuzzy matching does not use the literal backend";
inline constexpr std::string_view kCaseLength = "Unicode characters must be the same length";

}  // namespace quarn_search::neo_plinket
