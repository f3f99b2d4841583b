// The result of a passing prefilter: where in the haystack a match admitted by the typo budget can lie.
//
// `first` is the lowest position at which one of the needle's first k + 1 units (bytes or characters)
// stands; `end` is one past the last byte of the last occurrence of one of its last k + 1 units. The
// scored span starts one byte before `first`, so the first matched unit keeps its preceding byte for the
// delimiter and capitalization bonuses.
//
// Plain value; thread-safe to copy.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quarn/core/fuzzy/indices_pipeline.h"

namespace quarn_search::neo_plinket {

struct CandidateWindow {
  std::uint64_t first = 0;
  std::uint64_t end = 0;

  // First byte of the scored span.
  std::uint64_t start() const { return first == 0 ? 0 : first - 1; }
  // The span starts at byte 0, so the prefix bonus may apply.
  bool prefix_allowed() const { return first < 2; }
  // The span is the whole haystack, so the exact test is made.
  bool whole_haystack(std::uint64_t haystack_len) const { return prefix_allowed() && end == haystack_len; }

  friend bool operator==(const CandidateWindow&, const CandidateWindow&) = default;
};

// The window of a needle that has no more units than its typo budget: every haystack, the empty one
// included, is scored whole.
inline CandidateWindow whole_window(std::size_t haystack_len) { return {0, haystack_len}; }

// The span the score matrix or the greedy matcher receives for a window.
inline ScoredWindow scored_window(const CandidateWindow& w, std::size_t haystack_len) {
  return {static_cast<std::size_t>(w.start()), static_cast<std::size_t>(w.end), w.prefix_allowed(),
          w.whole_haystack(haystack_len)};
}

}  // namespace quarn_search::neo_plinket
