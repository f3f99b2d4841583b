// Records of the fuzzy matcher engine `neo_plinket`: weights, configuration, needles, the kinds a matcher is
// built into, and the results it returns.
//
// A MatcherKind owns every table and scratch buffer it needs, sized once when it is built, so that scoring a
// haystack allocates nothing but the positions it returns. Its scratch fields (matrices, carry buffer,
// typo_scratch, columns_used) are overwritten by every scoring call, so one kind serves one thread at a time;
// parallel jobs each take their own copy (Matcher::clone). Copies are deep: nothing inside one Matcher is
// shared with another. No field is atomic and nothing is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/simd/block.h"

namespace quarn_search::neo_plinket {

using common::simd::Block16;
using common::simd::Block32;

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

// One needle character and its case variant, both as UTF-8 of the same length, zero-padded to 4 bytes.
struct CaseChar {
  std::uint64_t length = 1;
  std::uint8_t own[4] = {};
  std::uint8_t variant[4] = {};
  friend bool operator==(const CaseChar&, const CaseChar&) = default;
};

// Scratch state of one typo level of the general typo prefilters.
struct TypoState {
  std::uint64_t needle_pos = 0;
  std::uint64_t block_mask = 0;
  friend bool operator==(const TypoState&, const TypoState&) = default;
};

// One needle byte and its variant as 16 copies each (8-bit lanes) or 8 copies each (16-bit lanes), held in
// the lane layout the matrix compares with.
struct SplatPair {
  Block16 own;
  Block16 variant;
  friend bool operator==(const SplatPair&, const SplatPair&) = default;
};

struct WidePairEntry {  // 32 copies of the byte, then 32 of its variant
  Block32 own;
  Block32 variant;
  friend bool operator==(const WidePairEntry&, const WidePairEntry&) = default;
};

struct PairEntry {  // 16 copies of the byte, then 16 of its variant
  Block16 own;
  Block16 variant;
  friend bool operator==(const PairEntry&, const PairEntry&) = default;
};

enum class LaneWidth : std::uint8_t { U8 = 8, U16 = 16 };

// Geometry of the score matrices: every fuzzy kind can score a region of up to kMaxMatrixBytes bytes.
inline constexpr std::size_t kMaxMatrixBytes = 1024;
inline constexpr std::size_t lanes_per_vector(LaneWidth w) { return w == LaneWidth::U8 ? 16 : 8; }
inline constexpr std::size_t matrix_stride(LaneWidth w) { return kMaxMatrixBytes / lanes_per_vector(w) + 1; }

// The part of a fuzzy kind that the score matrices, the traceback and the end-column functions work on.
struct ScoreMatrixRecord {
  LaneWidth width = LaneWidth::U8;
  std::string greedy_needle;              // needle bytes; their count is the byte-rule row count
  std::vector<SplatPair> matrix_splats;   // one per needle byte
  std::vector<CaseChar> matrix_chars;     // one per needle character; the character-rule row count
  std::vector<Block16> score_matrix;      // (rows + 1) x stride cells, cell (r, c) at r * stride + c
  std::uint64_t score_stride = 0;
  std::vector<Block16> mask_matrix;       // same shape as score_matrix
  std::uint64_t mask_stride = 0;
  std::vector<Block16> carry_buffer;      // matrix_chars.size() + 1 vectors (character rules)
  std::uint64_t columns_used = 0;         // column count of the last region scored, plus one
  ScoringWeights weights;
  bool case_sensitive = false;
  friend bool operator==(const ScoreMatrixRecord&, const ScoreMatrixRecord&) = default;
};

struct FuzzyPayload {
  std::string needle_text;
  std::vector<WidePairEntry> wide_pair_vectors;
  std::vector<PairEntry> pair_vectors;
  std::vector<CaseChar> prefilter_chars;
  std::vector<TypoState> typo_scratch;
  ScoreMatrixRecord matrix;
  std::uint64_t min_haystack_len = 0;
  MatcherConfig resolved_config;
  friend bool operator==(const FuzzyPayload&, const FuzzyPayload&) = default;
};

struct BytePair {
  std::uint8_t own = 0;
  std::uint8_t variant = 0;
  friend bool operator==(const BytePair&, const BytePair&) = default;
};

struct LiteralPayload {
  Block16 rare_splats[4] = {};  // r1 own, r1 variant, r2 own, r2 variant
  std::uint64_t needle_len = 0;
  std::uint64_t rare_offsets[2] = {0, 0};
  std::vector<BytePair> byte_pairs;
  std::vector<CaseChar> char_forms;
  ScoringWeights weights;
  MatchMode mode = MatchMode::Substring;
  friend bool operator==(const LiteralPayload&, const LiteralPayload&) = default;
};

enum class KindTag : std::uint8_t { Fuzzy8, Fuzzy16, Literal, Empty, Multi };

// A single-needle kind: Fuzzy8, Fuzzy16 (a FuzzyPayload of that lane width) or Literal.
struct SingleKind {
  std::uint16_t has_max_typos = 0;
  std::uint16_t max_typos = 0;
  bool negated = false;
  bool unicode = false;
  std::variant<FuzzyPayload, LiteralPayload> payload;

  KindTag tag() const {
    if (const auto* f = std::get_if<FuzzyPayload>(&payload))
      return f->matrix.width == LaneWidth::U8 ? KindTag::Fuzzy8 : KindTag::Fuzzy16;
    return KindTag::Literal;
  }
  FuzzyPayload* fuzzy() { return std::get_if<FuzzyPayload>(&payload); }
  const FuzzyPayload* fuzzy() const { return std::get_if<FuzzyPayload>(&payload); }
  LiteralPayload* literal() { return std::get_if<LiteralPayload>(&payload); }
  const LiteralPayload* literal() const { return std::get_if<LiteralPayload>(&payload); }
  friend bool operator==(const SingleKind&, const SingleKind&) = default;
};

struct EmptyKind {
  friend bool operator==(const EmptyKind&, const EmptyKind&) = default;
};

// Two or more needles, or one negated needle; sub-kinds keep needle order.
struct MultiKind {
  std::vector<SingleKind> kinds;
  friend bool operator==(const MultiKind&, const MultiKind&) = default;
};

class MatcherKind {
 public:
  MatcherKind() = default;
  MatcherKind(EmptyKind e) : v_(e) {}
  MatcherKind(SingleKind s) : v_(std::move(s)) {}
  MatcherKind(MultiKind m) : v_(std::move(m)) {}

  // The kind of a needle list under a configuration (construction.cpp).
  static MatcherKind from_needles(const Needle* needles, std::size_t count, const MatcherConfig& config);
  static MatcherKind from_needles(const std::vector<Needle>& needles, const MatcherConfig& config) {
    return from_needles(needles.data(), needles.size(), config);
  }
  // The single kind of the next needle with a non-empty text, advancing `next` past it; none at the end.
  static std::optional<SingleKind> for_needle(const Needle*& next, const Needle* end, const MatcherConfig& config);

  KindTag tag() const {
    if (std::holds_alternative<EmptyKind>(v_)) return KindTag::Empty;
    if (std::holds_alternative<MultiKind>(v_)) return KindTag::Multi;
    return std::get<SingleKind>(v_).tag();
  }
  SingleKind* single() { return std::get_if<SingleKind>(&v_); }
  const SingleKind* single() const { return std::get_if<SingleKind>(&v_); }
  MultiKind* multi() { return std::get_if<MultiKind>(&v_); }
  const MultiKind* multi() const { return std::get_if<MultiKind>(&v_); }

  // Deep copy; scratch buffers are copied as they stand (a copy scores exactly like a fresh kind).
  MatcherKind clone() const { return *this; }
  friend bool operator==(const MatcherKind&, const MatcherKind&) = default;

 private:
  std::variant<EmptyKind, SingleKind, MultiKind> v_;
};

struct Matcher {
  MatcherKind kind;
  std::vector<Needle> needles;  // owned copy of the list the kind was built from; scoring never reads it
  MatcherConfig config;

  // A full, independent copy for a parallel job.
  Matcher clone() const { return *this; }
};

// Result of the score-only forms.
struct Match {
  std::uint32_t index = 0;
  std::uint16_t score = 0;
  std::uint16_t end_column = 0;
  bool exact = false;
  friend bool operator==(const Match&, const Match&) = default;
};

// Result of the forms that report positions: byte offsets into the haystack, highest first.
struct MatchIndices {
  std::vector<std::uint32_t> indices;
  std::uint32_t index = 0;
  std::uint16_t score = 0;
  bool exact = false;
  friend bool operator==(const MatchIndices&, const MatchIndices&) = default;
};

}  // namespace quarn_search::neo_plinket
