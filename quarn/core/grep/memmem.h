// The program's own substring search: ASCII case-insensitive `find` and an exact sibling, both on 16-byte
// vectors, the pair filter on 32-byte ones where the processor has AVX2 (chosen once, at start).
//
// Contract of `find`: every ASCII letter of the needle is lowercase (callers fold it first, or use
// `find_case_insensitive_short`). A lowercase needle letter matches that letter in either case; every other
// needle byte (digits, punctuation, bytes 0x80 and above) matches only itself, so non-ASCII text is never
// folded. Results are the first occurrence and do not depend on the vector width.
//
// Algorithm (both forms): an empty needle matches at 0; a needle longer than the haystack never matches.
// A one-byte needle is a vector byte scan. Longer needles pick the two rarest needle bytes by a fixed
// byte-frequency rank; when the haystack is long enough, 16 candidate starts are tested per step against
// both rare bytes at once (pair filter), even when the first needle byte is rare itself (source code is
// full of "rare" letters: a first byte alone lets through every near miss that shares it); otherwise
// candidates are the occurrences of the first byte. Each candidate is verified in full. No allocation; reads never go past
// the haystack or needle; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quarn_search::simd_string_utils {

// First offset of `needle` in `haystack`, ASCII letters matched in either case (see the contract above).
std::optional<std::size_t> find(std::string_view haystack, std::string_view needle) noexcept;

// `find` for a needle of any case: the needle is folded into a copy first (inline up to 64 bytes, on the
// heap above that).
std::optional<std::size_t> find_case_insensitive_short(std::string_view haystack, std::string_view needle);

// First offset of `needle` in `haystack`, byte for byte: the exact finder of case-sensitive literal search.
std::optional<std::size_t> find_exact(std::string_view haystack, std::string_view needle) noexcept;

// Frequency rank of a byte in ordinary text and source code (higher = more common). Only steers which
// needle bytes filter candidates; results never depend on it.
std::uint8_t byte_rank(std::uint8_t b) noexcept;

}  // namespace quarn_search::simd_string_utils
