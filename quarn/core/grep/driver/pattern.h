// What a content grep makes of its pattern before any file is read: the kind test the search tools use,
// the backslash-n conversion, the case decisions of the two entry points and the per-call values of fuzzy
// grep.
//
// Backslash-n: a backslash followed by "n" stands for a line feed only when the run of backslashes that
// ends with it has odd length, so "a\nb" holds a line feed and "a\\nb" (an escaped backslash, then n) is
// left alone. The same rule serves the literal and the expression source of regex mode.
//
// Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_search {

// True when the text holds one of \ . + * ? ( ) | [ ] { } ^ $ # & - ~ (escaping it for an expression would
// change it).
bool has_regex_metacharacters(std::string_view text) noexcept;

namespace grep::driver {

struct NewlineConversion {
  std::string text;                          // the converted pattern
  std::optional<std::size_t> first_newline;  // offset of the first produced line feed; none: nothing converted
  std::size_t newlines = 0;                  // line feeds in `text` (produced or already there)
};
NewlineConversion convert_newline_escapes(std::string_view pattern);

// `FilePicker::grep`: 255 takes `smart_case`; 0 smart (insensitive unless the pattern has an upper-case
// character, ASCII or Unicode); 1 sensitive; every other value insensitive.
bool grep_case_insensitive(std::uint8_t case_override, bool smart_case, std::string_view pattern);
// `FilePicker::multi_grep`: 255 takes `smart_case`; 1 sensitive; 2 insensitive; 0 and 3..254 smart case
// over all patterns.
bool multi_grep_case_insensitive(std::uint8_t case_override, bool smart_case, std::span<const std::string> patterns);

// The per-call values of fuzzy grep for a pattern of n bytes.
struct FuzzyValues {
  std::uint16_t max_typos = 0;        // k = min(n / 3, 2)
  std::uint32_t score_threshold = 0;  // 8 n
  std::vector<std::uint8_t> byte_set; // distinct pattern bytes, letters in both cases (lower first)
  std::size_t required_bytes = 0;     // distinct folded bytes minus k, at least 0
  std::vector<std::uint8_t> probe_order;  // byte_set, most common bytes first (found soonest in a file)
  std::size_t max_gaps = 0;           // max(n / 3, 2)
  std::size_t max_span = 0;           // 3 n
  std::size_t pattern_len = 0;        // n
  // For an ASCII pattern with n > k: the distinct bytes (ASCII-lowered; a letter stands for both cases) of
  // the k + 1 pattern positions whose bytes are rarest. A kept line leaves at most k pattern characters
  // unmatched, so an ASCII line without any of these bytes is never kept. Empty otherwise.
  std::vector<std::uint8_t> anchor_bytes;
  // For an ASCII pattern of at most 64 distinct ASCII-lowered bytes: each byte's bit (a letter's in both
  // cases) and how many pattern positions hold it. A kept line matches at least max(n - k, 1) pattern
  // positions, each on a byte of its own kind in the line, so a line whose bytes cover fewer positions is
  // never kept (`line_may_keep`). Empty otherwise: every line may be kept.
  std::array<std::uint64_t, 256> position_bits{};
  std::vector<std::uint8_t> positions_per_bit;
  std::size_t positions_needed = 0;
  bool line_may_keep(std::string_view line) const;
};
FuzzyValues fuzzy_values(std::string_view pattern);

// Whether a line can be kept at all: a kept line has at least max(n - k, 1) matched characters, and they
// all lie within the at most 512 bytes (so at most 512 characters) the line is scored on. A longer pattern
// keeps nothing, so it is not scored: its matcher tables would grow with n for no result.
bool fuzzy_pattern_fits_lines(const FuzzyValues& v);

// The bigram keys (first x 256 + second) a fuzzy plan chooses from, and how many of them it requires: the
// ASCII-lowered pattern's adjacent printable pairs in order, duplicates kept; none when there is none.
// A 2-byte pattern requires all; n <= k at least one; otherwise up to 7 evenly sampled of which m - k.
struct FuzzyPlanKeys {
  std::vector<std::uint16_t> keys;
  std::size_t required = 0;
};
std::optional<FuzzyPlanKeys> fuzzy_plan_keys(std::string_view pattern);

// What every file holding a kept line holds, for an ASCII pattern of n bytes: the kept line matches at
// least n - k pattern positions, with at most k pattern positions left out between them (each costs a
// typo) and at most max_gaps gaps in the line, so at least (n - 1) - 2k - max_gaps of the pattern's n - 1
// adjacent pairs lie next to each other in the line. The keys are those pairs (ASCII-lowered, in order,
// duplicates kept; a pair with a byte outside 0x20..0x7E constrains nothing); none when the count is not
// above 0.
std::optional<FuzzyPlanKeys> fuzzy_kept_line_pairs(std::string_view pattern);

}  // namespace grep::driver
}  // namespace quarn_search
