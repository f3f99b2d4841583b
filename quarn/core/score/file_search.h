// File search over one index: candidate segments (files added since the scan, the sorted files, or the
// runs of a scope), constraint filtering, fuzzy matching of the query parts, scoring, pre-selection, and one
// sorted page. A query without usable text is ranked by frecency, or by path when frecency is excluded.
//
// Result order: `total` descending, then the file's `modified` descending, then its position ascending;
// equal inputs always give the same page, whatever the thread count.
//
// Thread safety: runs on the calling thread and fans out over the search pool (`ScoreContext::pool`); the
// index (items, stores, scope) is only read and must not change during the call.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "quarn/core/index/scope.h"
#include "quarn/core/score/file_scorer.h"
#include "quarn/core/score/score.h"

namespace quarn_search::score {

FileSearchPage fuzzy_match_and_score_files(const IndexView& index, const ResolvedScope* scope,
                                           const ScoreContext& ctx);

// File-result order: total descending, modified descending, position ascending.
inline bool file_result_before(const FileResult& a, const FileResult& b) {
  if (a.score.total != b.score.total) return a.score.total > b.score.total;
  if (a.item->modified != b.item->modified) return a.item->modified > b.item->modified;
  return a.item < b.item;
}

// The page [offset, offset + limit) of `results` in result order; logs the pagination warning when the
// offset lies past a non-empty list.
FileSearchPage sort_and_paginate(std::vector<FileResult> results, std::uint64_t offset, std::uint64_t limit);

// One byte range of a highlight.
struct ByteRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;  // exclusive
  bool operator==(const ByteRange&) const = default;
};

// Highlight ranges of matched positions. The matcher reports byte offsets (for multi-byte characters every
// byte), so each position is widened to the whole character that holds it and touching ranges are joined.
// Positions must be ascending; a position at or past the end of the text ends the walk.
std::vector<ByteRange> char_indices_to_byte_ranges(std::string_view text, std::span<const std::uint32_t> positions);

// Sorts by (start, end), drops empty ranges and merges overlapping or touching ones (lists of at least two).
void merge_byte_offsets(std::vector<ByteRange>& ranges);

}  // namespace quarn_search::score
