// Ranking of candidate files when the query has no usable text: by frecency (access frecency + 4 x
// modification frecency, pending git changes, git recency, the current file pushed down), or by relative
// path when frecency is excluded.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quarn/core/score/score.h"
#include "quarn/core/score/segments.h"

namespace quarn_search::score {

// Block selection (each block keeps only the best page-end entries) applies from this many files.
inline constexpr std::size_t kFrecencyBlockSelectMin = 65536;
inline constexpr std::uint64_t kFrecencyBlockSelectMaxK = 128;
inline constexpr std::size_t kSelectionStep = 4096;

struct FrecencyEntry {
  const FileItem* item = nullptr;
  std::int32_t total = 0;
};

inline bool frecency_entry_before(const FrecencyEntry& a, const FrecencyEntry& b) {
  if (a.total != b.total) return a.total > b.total;
  if (a.item->modified != b.item->modified) return a.item->modified > b.item->modified;
  return a.item < b.item;
}

// The frecency `Score` of a file ("frecency"; total, frecency, git and current-file terms).
Score frecency_score(const FileItem& file, PathStoreView store, const ScoreContext& ctx);

FileSearchPage rank_by_frecency(const IndexView& index, std::span<const Segment> segments, const ScoreContext& ctx);
FileSearchPage rank_by_path(const IndexView& index, std::span<const Segment> segments, const ScoreContext& ctx);

}  // namespace quarn_search::score
