// What a fuzzy matcher is built from: the scoring weights, the matching modes, the configuration of a
// matcher and the needles it looks for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quarn_search::neo_plinket {

struct ScoringWeights {
  std::uint16_t match_score = 0;
  std::uint16_t mismatch_penalty = 0;
  std::uint16_t gap_open_penalty = 0;
  std::uint16_t gap_extend_penalty = 0;
  std::uint16_t prefix_bonus = 0;
  std::uint16_t capitalization_bonus = 0;
  std::uint16_t matching_case_bonus = 0;
  std::uint16_t exact_match_bonus = 0;
  std::uint16_t delimiter_bonus = 0;
  friend bool operator==(const ScoringWeights&, const ScoringWeights&) = default;
};

// The weights the file and directory searches use.
inline constexpr ScoringWeights kDefaultWeights{12, 6, 5, 1, 12, 8, 4, 8, 4};

// Raw byte codes as callers pass them; values outside the named ones keep their documented fallback
// (case: Smart, text: Unicode, match mode: above 3 is Substring).
enum class CaseMatching : std::uint8_t { Ignore = 0, Smart = 1, Respect = 2 };
enum class TextMode : std::uint8_t { Ascii = 0, Auto = 1, Unicode = 2 };
enum class MatchMode : std::uint8_t { Fuzzy = 0, Exact = 1, Prefix = 2, Suffix = 3, Substring = 4 };
enum class ResultOrder : std::uint8_t { ScoreDesc = 0, ScoreDescRev = 1, Index = 2, IndexRev = 3, Unsorted = 4 };

// A Needle field holding this value takes the configuration's value.
inline constexpr std::uint8_t kInherit = 255;

struct MatcherConfig {
  std::uint16_t has_max_typos = 0;
  std::uint16_t max_typos = 0;
  ScoringWeights weights = kDefaultWeights;
  std::uint8_t case_matching = static_cast<std::uint8_t>(CaseMatching::Smart);
  std::uint8_t text_mode = static_cast<std::uint8_t>(TextMode::Auto);
  std::uint8_t match_mode = static_cast<std::uint8_t>(MatchMode::Fuzzy);
  std::uint8_t result_order = static_cast<std::uint8_t>(ResultOrder::Unsorted);
  friend bool operator==(const MatcherConfig&, const MatcherConfig&) = default;
};

struct Needle {
  std::string text;  // UTF-8; an empty text is skipped
  std::optional<std::uint16_t> max_typos;
  std::optional<ScoringWeights> weights;
  std::uint8_t case_matching = kInherit;
  std::uint8_t text_mode = kInherit;
  std::uint8_t match_mode = kInherit;
  bool negated = false;
  friend bool operator==(const Needle&, const Needle&) = default;
};

}  // namespace quarn_search::neo_plinket
