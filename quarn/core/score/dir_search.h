// Directory search over one index: candidates (scope, deleted mark, constraints), fuzzy matching of the
// usable query parts against the directories' relative paths (scope-relative in a scoped search), the
// directory-name bonuses, and one sorted page. Without usable text the candidates are ordered by directory
// frecency, or by path when frecency is excluded.
//
// Directory paths are matched without their trailing "/"; the base directory (and, in a scoped search, the
// scope directory itself) has an empty haystack and is never a candidate.
// Result order: total descending, then directory position ascending.
//
// Thread safety: as file search (the index is only read; matching fans out over `ScoreContext::pool`).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quarn/core/index/constraints.h"
#include "quarn/core/index/scope.h"
#include "quarn/core/score/score.h"

namespace quarn_search::score {

struct DirResult {
  const DirItem* item = nullptr;
  Score score;
};

inline bool dir_result_before(const DirResult& a, const DirResult& b) {
  if (a.score.total != b.score.total) return a.score.total > b.score.total;
  return a.item < b.item;
}

DirSearchPage fuzzy_match_and_score_dirs(std::span<const DirItem> dirs, const PathStores& stores,
                                         const ResolvedScope* scope, const ScoreContext& ctx);

DirSearchPage sort_and_paginate_dirs(std::vector<DirResult> results, std::uint64_t offset, std::uint64_t limit);

}  // namespace quarn_search::score
