/*
 * Binds the header's search template to the native vector backend and turns the run-time character
 * flag into a template argument.
 */
#include "quarn/core/fuzzy/literal.h"

namespace quarn_search::neo_plinket {

using common::simd::Native;

std::optional<LiteralRun> literal_score(const LiteralPayload& lit, bool unicode, const std::uint8_t* hay,
                                        std::size_t len) {
  return unicode ? literal_best_run<Native, true>(lit, hay, len) : literal_best_run<Native, false>(lit, hay, len);
}

std::optional<MatchIndices> literal_match_indices(const LiteralPayload& lit, bool unicode, const std::uint8_t* hay,
                                                  std::size_t len, std::uint32_t index) {
  // Positions are derived from the run the score-only path picks, so both report the same score
  // and start.
  std::optional<LiteralRun> run = literal_score(lit, unicode, hay, len);
  if (!run) return std::nullopt;
  return literal_indices_record(lit, *run, index);
}

}  // namespace quarn_search::neo_plinket
