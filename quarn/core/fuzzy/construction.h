// Construction of matcher kinds from needles and a configuration: override resolution, the Unicode and
// case-sensitivity decisions, fuzzy versus literal, the lane-width rule, and every lane table and zeroed
// scratch matrix a kind needs, so that scoring does no per-needle work and allocates no matrix.
//
// Pure functions of their inputs; results are owned by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "quarn/core/fuzzy/kinds.h"

namespace quarn_search::neo_plinket {

// Deep copy of a needle list (texts and every override).
std::vector<Needle> clone_needles(const Needle* needles, std::size_t count);
inline std::vector<Needle> clone_needles(const std::vector<Needle>& needles) {
  return clone_needles(needles.data(), needles.size());
}


// One CaseChar per character of the text, in order. Case variant: the character itself when case-sensitive;
// otherwise the other ASCII case of a letter, or the other-case form of a cased character when that is one
// character of the same UTF-8 length; otherwise the character itself.
std::vector<CaseChar> case_needle_unicode(const std::uint8_t* text, std::size_t len, bool case_sensitive);
// The per-character step of case_needle_unicode for one decoded character.
CaseChar unicode_case_variants(const std::uint8_t* bytes, std::size_t length, std::uint32_t code_point,
                               bool case_sensitive);

// Offsets (smaller first) of the two rarest bytes of a needle of at least two bytes, by a fixed rank table.
std::pair<std::uint64_t, std::uint64_t> rare_byte_offsets(const std::uint8_t* bytes, std::size_t len);
// Rank of a byte in that table: smaller is rarer in typical text.
std::uint8_t rare_byte_rank(std::uint8_t b);

// (byte, variant) per needle byte; variant = other ASCII case unless case-sensitive.
std::vector<BytePair> byte_pair_table(const std::uint8_t* bytes, std::size_t len, bool case_sensitive);
std::vector<PairEntry> splat_needle_pairs(std::vector<BytePair> pairs);
std::vector<WidePairEntry> splat_needle_pairs_wide(std::vector<BytePair> pairs);

// True when a fuzzy needle of `needle_bytes` bytes with these weights is scored in 8-bit lanes.
bool fits_8bit_lanes(const ScoringWeights& w, std::size_t needle_bytes);

// The single kind of one needle (its text must not be empty). `force_width` overrides the lane-width rule;
// it exists for tests and tools that need to see both widths on one input.
SingleKind build_single_kind(const Needle& needle, const MatcherConfig& config,
                             std::optional<LaneWidth> force_width = std::nullopt);

}  // namespace quarn_search::neo_plinket
