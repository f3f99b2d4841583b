/*
 * Turns a grep pattern into the values a search runs on: newline escapes resolved, case
 * sensitivity decided and, for fuzzy grep, the limits, byte tables and bigram keys that rule out
 * text early. `fuzzy_values` is the hub: `line_may_keep` reads the tables it builds, and
 * `fuzzy_kept_line_pairs` takes its typo and gap limits from it. `fuzzy_plan_keys` computes the
 * same typo limit by itself, so the two formulas have to change together.
 */
#include "quarn/core/grep/driver/pattern.h"

#include <algorithm>
#include <bit>

#include "quarn/core/grep/memmem.h"
#include "quarn/core/grep/sinks.h"
#include "quarn/core/score/query_matcher.h"

namespace quarn_search {

bool has_regex_metacharacters(std::string_view text) noexcept {
  return text.find_first_of("\\.+*?()|[]{}^$#&-~") != std::string_view::npos;
}

namespace grep::driver {

namespace {

bool is_upper_ascii(std::uint8_t b) { return b >= 'A' && b <= 'Z'; }
std::uint8_t lower_ascii(std::uint8_t b) { return is_upper_ascii(b) ? static_cast<std::uint8_t>(b | 0x20) : b; }

}  // namespace

NewlineConversion convert_newline_escapes(std::string_view pattern) {
  NewlineConversion out;
  out.text.reserve(pattern.size());
  std::size_t run = 0;  // backslashes right before the current byte, the current one not included
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    // `run + 1` counts this backslash too. In `a\\nb` the second backslash sees a run of 1, so the
    // length is 2 and the text stays as it is; in `a\nb` the length is 1 and a line feed comes
    // out.
    if (c == '\\' && i + 1 < pattern.size() && pattern[i + 1] == 'n' && (run + 1) % 2 == 1) {
      // An offset into the converted text, not the pattern, so it is taken before the push.
      if (!out.first_newline) out.first_newline = out.text.size();
      out.text.push_back('\n');
      ++i;
      run = 0;
      continue;
    }
    out.text.push_back(c);
    run = c == '\\' ? run + 1 : 0;
  }
  out.newlines = static_cast<std::size_t>(std::count(out.text.begin(), out.text.end(), '\n'));
  return out;
}

bool grep_case_insensitive(std::uint8_t case_override, bool smart_case, std::string_view pattern) {
  const std::uint8_t c = case_override == 255 ? (smart_case ? 0 : 1) : case_override;
  if (c == 0) return !score::has_upper_case(pattern);
  return c != 1;
}

bool multi_grep_case_insensitive(std::uint8_t case_override, bool smart_case, std::span<const std::string> patterns) {
  const std::uint8_t c = case_override == 255 ? (smart_case ? 0 : 1) : case_override;
  if (c == 1) return false;
  if (c == 2) return true;
  // One upper-case character in a single pattern makes the whole search sensitive; an empty list
  // gives insensitive.
  return std::none_of(patterns.begin(), patterns.end(),
                      [](const std::string& p) { return score::has_upper_case(p); });
}

// For `needle` (n = 6) this gives 2 typos, threshold 48, 2 gaps and span 18. `byte_set` holds
// eight bytes, but its four folded bytes less 2 typos make `required_bytes` 2.
FuzzyValues fuzzy_values(std::string_view pattern) {
  FuzzyValues v;
  const std::size_t n = pattern.size();
  v.pattern_len = n;
  v.max_typos = static_cast<std::uint16_t>(std::min<std::size_t>(n / 3, 2));
  v.score_threshold = static_cast<std::uint32_t>(8 * n);
  v.max_gaps = std::max<std::size_t>(n / 3, 2);
  v.max_span = 3 * n;
  auto add = [&v](std::uint8_t b) {
    if (std::find(v.byte_set.begin(), v.byte_set.end(), b) == v.byte_set.end()) v.byte_set.push_back(b);
  };
  bool folded_seen[256] = {};
  std::size_t folded_distinct = 0;
  for (const char ch : pattern) {
    const auto b = static_cast<std::uint8_t>(ch);
    const std::uint8_t low = lower_ascii(b);
    if (low >= 'a' && low <= 'z') {
      add(low);
      add(static_cast<std::uint8_t>(low & ~0x20));
    } else {
      add(b);
    }
    if (!folded_seen[low]) {
      folded_seen[low] = true;
      ++folded_distinct;
    }
  }
  // `aaaaaa` has one distinct byte and 2 typos: the test yields 0 where the unsigned subtraction
  // would wrap.
  v.required_bytes = folded_distinct > v.max_typos ? folded_distinct - v.max_typos : 0;
  v.probe_order = v.byte_set;
  std::stable_sort(v.probe_order.begin(), v.probe_order.end(), [](std::uint8_t a, std::uint8_t b) {
    return simd_string_utils::byte_rank(a) > simd_string_utils::byte_rank(b);
  });
  const bool ascii = std::none_of(pattern.begin(), pattern.end(), [](char c) { return c & 0x80; });
  // Only the empty pattern fails the length test, which keeps `folded[i]` below in range.
  if (ascii && n > v.max_typos) {
    std::vector<std::uint8_t> folded;
    for (const char ch : pattern) folded.push_back(lower_ascii(static_cast<std::uint8_t>(ch)));
    std::stable_sort(folded.begin(), folded.end(), [](std::uint8_t a, std::uint8_t b) {
      return simd_string_utils::byte_rank(a) < simd_string_utils::byte_rank(b);
    });
    for (std::size_t i = 0; i <= v.max_typos; ++i) {
      const std::uint8_t b = folded[i];
      auto put = [&v](std::uint8_t x) {
        if (std::find(v.anchor_bytes.begin(), v.anchor_bytes.end(), x) == v.anchor_bytes.end())
          v.anchor_bytes.push_back(x);
      };
      put(b);
    }
  }
  // Each distinct byte takes one bit of a 64-bit mask, so a 65th would shift out of range.
  if (ascii && folded_distinct <= 64) {
    for (const char ch : pattern) {
      const std::uint8_t low = lower_ascii(static_cast<std::uint8_t>(ch));
      if (v.position_bits[low] == 0) {
        v.position_bits[low] = std::uint64_t{1} << v.positions_per_bit.size();
        v.positions_per_bit.push_back(0);
        if (low >= 'a' && low <= 'z') v.position_bits[low & ~0x20] = v.position_bits[low];
      }
      ++v.positions_per_bit[static_cast<std::size_t>(std::countr_zero(v.position_bits[low]))];
    }
    v.positions_needed = std::max<std::size_t>(n > v.max_typos ? n - v.max_typos : 0, 1);
  }
  return v;
}

// Adds up the pattern positions whose byte occurs in the line. For `needle` the counts are n 1, e
// 3, d 1, l 1 and 4 are needed: a line with only e and d covers 4 and passes, one with n, d and l
// but no e covers 3 and is dropped. A single e credits all three positions, so passing does not
// prove a match.
bool FuzzyValues::line_may_keep(std::string_view line) const {
  if (positions_per_bit.empty()) return true;
  std::uint64_t seen = 0;
  for (const char c : line) seen |= position_bits[static_cast<std::uint8_t>(c)];
  std::size_t covered = 0;
  for (; seen; seen &= seen - 1) covered += positions_per_bit[static_cast<std::size_t>(std::countr_zero(seen))];
  return covered >= positions_needed;
}

bool fuzzy_pattern_fits_lines(const FuzzyValues& v) {
  // The inner `min` stops the subtraction from wrapping when the pattern is shorter than its typo
  // limit.
  const std::size_t need = std::max<std::size_t>(v.pattern_len - std::min<std::size_t>(v.max_typos, v.pattern_len), 1);
  return need <= kMaxLineBytes;
}

std::optional<FuzzyPlanKeys> fuzzy_plan_keys(std::string_view pattern) {
  std::vector<std::uint16_t> all;
  for (std::size_t i = 0; i + 1 < pattern.size(); ++i) {
    const std::uint8_t a = lower_ascii(static_cast<std::uint8_t>(pattern[i]));
    const std::uint8_t b = lower_ascii(static_cast<std::uint8_t>(pattern[i + 1]));
    if (a < 0x20 || a > 0x7E || b < 0x20 || b > 0x7E) continue;
    all.push_back(static_cast<std::uint16_t>(a * 256 + b));
  }
  if (all.empty()) return std::nullopt;
  // `n` counts the printable pairs here, not the pattern's bytes; `k` still comes from the byte
  // length.
  const std::size_t n = all.size();
  const std::size_t k = std::min<std::size_t>(pattern.size() / 3, 2);
  FuzzyPlanKeys plan;
  if (pattern.size() == 2) {
    plan.keys = std::move(all);
    plan.required = plan.keys.size();
    return plan;
  }
  // Skipped unprintable pairs can leave no more pairs than typos; `m - k` would then be 0 or wrap,
  // so one key is required instead.
  if (n <= k) {
    plan.keys = std::move(all);
    plan.required = 1;
    return plan;
  }
  const std::size_t m = std::min<std::size_t>(n, 7);
  if (n <= 7) {
    plan.keys = std::move(all);
  } else {
    // Samples evenly and keeps both ends: 10 pairs give indexes 0, 1, 3, 4, 6, 7, 9. With k = 2, 5
    // of those 7 are required.
    for (std::size_t i = 0; i < m; ++i) plan.keys.push_back(all[i * (n - 1) / (m - 1)]);
  }
  plan.required = m - k;
  return plan;
}

std::optional<FuzzyPlanKeys> fuzzy_kept_line_pairs(std::string_view pattern) {
  if (std::any_of(pattern.begin(), pattern.end(), [](char c) { return c & 0x80; })) return std::nullopt;
  const FuzzyValues v = fuzzy_values(pattern);
  const std::size_t n = pattern.size();
  const std::size_t lost = 2 * std::size_t{v.max_typos} + v.max_gaps;
  // `n < 2` comes first so that `n - 1` cannot wrap. Eight bytes is the shortest pattern to get
  // through: 2 typos and 2 gaps lose 6 of 7 pairs, leaving 1.
  if (n < 2 || n - 1 <= lost) return std::nullopt;
  FuzzyPlanKeys out;
  // Unlike `fuzzy_plan_keys`, unprintable pairs stay in, since `required` is counted over all n -
  // 1 pairs.
  for (std::size_t i = 0; i + 1 < n; ++i)
    out.keys.push_back(static_cast<std::uint16_t>(lower_ascii(static_cast<std::uint8_t>(pattern[i])) * 256 +
                                                  lower_ascii(static_cast<std::uint8_t>(pattern[i + 1]))));
  out.required = n - 1 - lost;
  return out;
}

}  // namespace grep::driver
}  // namespace quarn_search
