/*
 * Places the needle bytes left to right, each at the first haystack byte after the previous
 * placement that equals it, and scores as it goes. There is no backtracking, so the result can
 * score below the best alignment, but a single pass over the haystack is enough. The running score
 * is held between 0 and 65535.
 */
#include "quarn/core/fuzzy/greedy.h"

#include <algorithm>
#include <limits>

#include "quarn/core/fuzzy/internal_error.h"

namespace quarn_search::neo_plinket {

namespace {

constexpr bool is_lower(std::uint8_t b) { return b >= 'a' && b <= 'z'; }
constexpr bool is_upper(std::uint8_t b) { return b >= 'A' && b <= 'Z'; }
constexpr bool is_delimiter(std::uint8_t b) {
  return b < 0x80 && !(b >= '0' && b <= '9') && !is_upper(b) && !is_lower(b);
}
constexpr std::uint16_t sat_add(std::uint16_t a, std::uint64_t b) {
  std::uint64_t s = a + b;
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(s, 65535));
}

}  // namespace

std::optional<GreedyMatch> match_greedy(const std::uint8_t* needle, std::size_t n, const std::uint8_t* hay,
                                        std::size_t h, const ScoringWeights& w, bool case_sensitive,
                                        bool prefix_allowed) {
  GreedyMatch out;
  if (n == 0) return out;
  // Also keeps the unsigned h - n + i below from wrapping.
  if (h < n) return std::nullopt;
  out.positions.reserve(n);

  std::uint16_t score = 0;
  std::size_t s = 0;
  bool non_delimiter_seen = false, prev_lower = false, prev_delim_after_text = false;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t own = needle[i];
    // Flips ASCII case, 'a' (0x61) to 'A' (0x41). Limited to letters, as the same flip would turn
    // '@' (0x40) into a backtick (0x60).
    std::uint8_t variant = (!case_sensitive && (is_lower(own) || is_upper(own))) ? own ^ 0x20 : own;
    std::size_t last = h - n + i;  // the latest position that leaves room for the remaining needle bytes
    if (s > last) return std::nullopt;
    std::size_t p = s;
    std::uint8_t c = 0;
    for (;; ++p) {
      if (p > last) return std::nullopt;
      c = hay[p];
      if (!is_delimiter(c)) non_delimiter_seen = true;
      if (c == own || c == variant) break;
      // A delimiter counts only once text has been seen: in "a/b" the b earns the delimiter bonus,
      // in "/b" it does not.
      prev_delim_after_text = is_delimiter(c) && non_delimiter_seen;
      prev_lower = is_lower(c);
    }
    score = sat_add(score, w.match_score);
    std::size_t g = p - s;
    // Bytes skipped before the first needle byte are free. Between later ones, a gap of three
    // costs one open and two extends.
    if (i > 0 && g >= 1) {
      std::uint64_t extend = std::min<std::uint64_t>(std::uint64_t{w.gap_extend_penalty} * (g - 1), 65535);
      std::uint64_t penalty = std::min<std::uint64_t>(w.gap_open_penalty + extend, 65535);
      // Charged before the bonuses below, so a score floored at 0 still receives them in full.
      score = static_cast<std::uint16_t>(score > penalty ? score - penalty : 0);
    }
    // Equal bytes that are not letters, such as digits, earn this too.
    if (c == own) score = sat_add(score, w.matching_case_bonus);
    if (is_upper(c) && prev_lower) score = sat_add(score, w.capitalization_bonus);
    if (p == 0 && prefix_allowed) score = sat_add(score, w.prefix_bonus);
    if (!is_delimiter(c) && prev_delim_after_text) score = sat_add(score, w.delimiter_bonus);
    if (p > std::numeric_limits<std::uint32_t>::max()) internal_error(kIndexOverflow);
    out.positions.push_back(static_cast<std::uint32_t>(p));
    s = p + 1;
    prev_delim_after_text = is_delimiter(c) && non_delimiter_seen;
    prev_lower = is_lower(c);
  }
  out.score = score;
  return out;
}

}  // namespace quarn_search::neo_plinket
