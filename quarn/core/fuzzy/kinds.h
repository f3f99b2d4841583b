// The tables and scratch buffers of the matcher kinds (matcher.h holds the kinds callers see).
//
// A kind's scratch fields (matrices, carry buffer, typo_scratch, columns_used) are overwritten by every
// scoring call, so one kind serves one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "common/simd/block.h"
#include "quarn/core/fuzzy/matcher.h"

namespace quarn_search::neo_plinket {

using common::simd::Block16;
using common::simd::Block32;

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

struct KindPayload {
  std::variant<FuzzyPayload, LiteralPayload> v;
  friend bool operator==(const KindPayload&, const KindPayload&) = default;
};

}  // namespace quarn_search::neo_plinket
