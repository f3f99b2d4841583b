/*
 * Cuts the file list into the ranges a search walks and finds the candidate files of each.
 * file_segments sets the ranges from the sorted count or the scope, and add_segment runs the
 * constraints over each one. keep_passing can then narrow the result with a test of the caller's.
 * Positions are counted from the segment's start throughout, so either result can be read through
 * file_at.
 */
#include "quarn/core/score/segments.h"

#include <algorithm>

#include "quarn/core/pool/search_blocks.h"

namespace quarn_search::score {

namespace {

// The constraints see only the slice, so position 3 of a segment starting at 100 is file 103. An
// empty range, or a selection that is neither All nor Positions, adds no segment.
void add_segment(std::vector<Segment>& out, const IndexView& index, std::size_t begin, std::size_t end,
                 ScopeMode mode, const ResolvedScope* scope, std::span<const quarn_query_parser::Constraint> constraints,
                 ThreadPool& pool) {
  if (begin >= end) return;
  const auto slice = index.files.subspan(begin, end - begin);
  Selection sel = ConstraintPlan::select(mode, scope, slice, index.stores, constraints, &pool);
  Segment s;
  s.begin = begin;
  s.end = end;
  if (std::holds_alternative<Selection::All>(sel.value)) {
    s.all = true;
  } else if (auto* p = std::get_if<Selection::Positions>(&sel.value)) {
    s.positions = std::move(p->positions);
  } else {
    return;
  }
  out.push_back(std::move(s));
}

}  // namespace

std::vector<Segment> file_segments(const IndexView& index, const ResolvedScope* scope,
                                   std::span<const quarn_query_parser::Constraint> constraints, ThreadPool& pool) {
  std::vector<Segment> out;
  const std::size_t n = index.files.size();
  const std::size_t sorted = std::min(index.sorted_file_count, n);
  if (!scope) {
    add_segment(out, index, sorted, n, ScopeMode::None, nullptr, constraints, pool);
    add_segment(out, index, 0, sorted, ScopeMode::None, nullptr, constraints, pool);
    return out;
  }
  const ScopeBase& b = *scope->base;
  // Added files may lie in any directory, so they are checked against the scope, while the sorted
  // runs are taken as inside it. Clamping to n keeps the slices in range and turns a run beyond
  // the list into an empty one.
  add_segment(out, index, std::min(scope->tail_start, n), n, ScopeMode::Check, scope, constraints, pool);
  add_segment(out, index, std::min(b.file_start, n), std::min(b.file_end, n), ScopeMode::Inside, scope, constraints,
              pool);
  add_segment(out, index, std::min(b.second_start, n), std::min(b.second_end, n), ScopeMode::Inside, scope,
              constraints, pool);
  return out;
}

std::vector<Segment> keep_passing(const IndexView& index, std::vector<Segment> segments, std::size_t prefix_len,
                                  const PathFilter& keep, ThreadPool& pool) {
  std::vector<Segment> out;
  for (Segment& seg : segments) {
    std::vector<std::uint32_t> positions;
    parallelism::SearchBlocks::extend_filter_map(
        pool, seg.working_count(), parallelism::kConstraintSelectLimits, positions, ConstraintsBuffers::make,
        [&](ConstraintsBuffers& buf, std::size_t w) -> std::optional<std::uint32_t> {
          const std::size_t at = seg.file_at(w);
          const FileItem& f = index.files[at];
          if (f.is_deleted()) return std::nullopt;
          if (!keep(f, constraints::file_item_path(index.stores.for_item(f), prefix_len, f, buf.path))) return std::nullopt;
          // Converts back to a segment position: with start 100 and old positions 2 and 7, working
          // index 1 is file 107 and is stored as 7.
          return static_cast<std::uint32_t>(at - seg.begin);
        });
    if (positions.empty()) continue;
    // The segment changes only after the pass, because the workers read its old list through
    // file_at. With `all` left set, the new positions would be ignored.
    seg.all = false;
    seg.positions = std::move(positions);
    out.push_back(std::move(seg));
  }
  return out;
}

}  // namespace quarn_search::score
