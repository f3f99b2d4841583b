// Helpers shared by the matcher tests: kinds with a chosen lane width and rule set, and one-call runs of the
// matrix fill, end column and traceback on a region.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/simd/backends.h"
#include "quarn/core/fuzzy/construction.h"
#include "quarn/core/fuzzy/end_column.h"
#include "quarn/core/fuzzy/indices_pipeline.h"

namespace quarn_search::neo_plinket::test {

inline const std::uint8_t* bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// A fuzzy kind built by the real constructor, with the lane width forced and case ignored by default.
inline SingleKind fuzzy_kind(const std::string& needle, LaneWidth width, bool unicode = false,
                             ScoringWeights weights = kDefaultWeights,
                             CaseMatching cm = CaseMatching::Ignore) {
  MatcherConfig config;
  config.weights = weights;
  config.case_matching = static_cast<std::uint8_t>(cm);
  config.text_mode = static_cast<std::uint8_t>(unicode ? TextMode::Unicode : TextMode::Ascii);
  Needle n;
  n.text = needle;
  return build_single_kind(n, config, width);
}

struct RegionResult {
  unsigned score = 0;
  unsigned end_column = 0;
  std::vector<std::uint32_t> positions;
};

template <typename Backend, typename Lane, bool Unicode, typename Limit = NoTypoLimit>
RegionResult run_region(ScoreMatrixRecord& m, const std::string& region, bool prefix_allowed = true,
                        Limit limit = {}, std::uint64_t offset = 0) {
  RegionResult r;
  Lane best = fill_score_matrix<Backend, Lane, Unicode>(m, bytes(region), region.size(), prefix_allowed);
  r.score = best;
  r.end_column = match_end_column<Backend, Lane>(m, bytes(region), region.size(), Unicode);
  if (best > 0) trace_alignment<Backend, Lane, Unicode>(m, bytes(region), region.size(), best, offset, limit, r.positions);
  return r;
}

// Region run on the kind's own lane width, SSE backend.
template <typename Limit = NoTypoLimit>
RegionResult run_kind(SingleKind& kind, const std::string& region, bool prefix_allowed = true, Limit limit = {}) {
  ScoreMatrixRecord& m = kind.fuzzy()->matrix;
  using common::simd::Native;
  if (m.width == LaneWidth::U8)
    return kind.unicode ? run_region<Native, std::uint8_t, true>(m, region, prefix_allowed, limit)
                        : run_region<Native, std::uint8_t, false>(m, region, prefix_allowed, limit);
  return kind.unicode ? run_region<Native, std::uint16_t, true>(m, region, prefix_allowed, limit)
                      : run_region<Native, std::uint16_t, false>(m, region, prefix_allowed, limit);
}

inline std::vector<std::uint32_t> P(std::initializer_list<std::uint32_t> l) { return l; }

}  // namespace quarn_search::neo_plinket::test
