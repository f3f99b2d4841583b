// The segments of the file list that one search walks, with their working lists (the files that pass the
// query's constraints and, for files added since the scan, the scope).
//
// Order: without a scope, the added files, then the sorted files; with a scope, the added files under it,
// then its sorted runs. Haystacks of a scoped search are the paths relative to the scope directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quarn/core/index/constraints.h"
#include "quarn/core/index/scope.h"
#include "quarn/core/score/score.h"

namespace quarn_search::score {

struct Segment {
  std::size_t begin = 0, end = 0;  // absolute file positions
  bool all = false;                // every file of the segment is a working file
  std::vector<std::uint32_t> positions;  // otherwise: ascending positions within the segment

  std::size_t working_count() const { return all ? end - begin : positions.size(); }
  std::size_t file_at(std::size_t working) const { return begin + (all ? working : positions[working]); }
};

// The segments that have a working list, in search order.
std::vector<Segment> file_segments(const IndexView& index, const ResolvedScope* scope,
                                   std::span<const quarn_query_parser::Constraint> constraints, ThreadPool& pool);

// The segments with only the files whose path relative to the scope (without its first `prefix_len`
// bytes) passes `keep`; segments left empty are dropped.
std::vector<Segment> keep_passing(const IndexView& index, std::vector<Segment> segments, std::size_t prefix_len,
                                  const PathFilter& keep, ThreadPool& pool);

// The haystack of a file: its relative path without the first `prefix_len` bytes; none when it is deleted.
inline std::optional<std::string_view> file_haystack(const FileItem& f, const PathStores& stores,
                                                     std::size_t prefix_len, std::span<char, kMaxPathBytes> buf) {
  if (f.is_deleted()) return std::nullopt;
  const std::string_view p = simd_path::rebuild(f.path, stores.for_item(f), buf);
  return p.substr(std::min(prefix_len, p.size()));
}

}  // namespace quarn_search::score
