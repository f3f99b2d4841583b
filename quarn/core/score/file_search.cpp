/*
 * Runs a file search from candidate segments to one sorted page. Without usable text the segments
 * are only ranked; otherwise each segment is matched and scored on its own, large ones are trimmed
 * to what the page can need, and the joined results are sorted and cut. Because of that trimming,
 * match counts travel beside the results and are not taken from their number. The last two
 * functions work apart from this path and turn matched positions into highlight ranges.
 */
#include "quarn/core/score/file_search.h"

#include <algorithm>

#include "common/utf8/utf8.h"
#include "quarn/core/log/logger.h"
#include "quarn/core/pool/search_blocks.h"
#include "quarn/core/score/match_parts.h"
#include "quarn/core/score/no_text.h"
#include "quarn/core/score/paging.h"
#include "quarn/core/score/segments.h"

namespace quarn_search::score {

namespace {

// Every match is scored below this many matches, or when the page ends at or past kPreselectMaxK.
inline constexpr std::size_t kPreselectMinMatches = 8192;
inline constexpr std::uint64_t kPreselectMaxK = 2048;
// The bounded 2k buffer is used from this many matches with a page ending within kBoundedMaxK.
inline constexpr std::size_t kBoundedMinMatches = 16384;
inline constexpr std::uint64_t kBoundedMaxK = 512;

// matched is the count before pre-selection, so it can exceed results.size().
struct SegmentScores {
  std::vector<FileResult> results;
  std::uint64_t matched = 0;
  bool first_pass_ran = false;
};

template <bool kWithDistance>
FileResult score_one(const QueryView& view, ScoreBuffers& buf, const fuzzy::Match& m, const FileItem& f,
                     const PathStores& stores) {
  if constexpr (kWithDistance) return score_file_with_distance(view, buf, m, f, stores.for_item(f));
  else return score_file(view, buf, m, f, stores.for_item(f));
}

// Each match is scored on both paths; they differ in which results are kept. A result among the
// first k overall is also among the first k of its own step, so keeping the best k of each step
// loses nothing the page needs. Offset 40 and limit 20 give k = 60.
template <bool kWithDistance>
void score_matches(const IndexView& index, const Segment& seg, const std::vector<fuzzy::Match>& matches,
                   const QueryView& view, const ScoreContext& ctx, ThreadPool& pool, SegmentScores& out) {
  parallelism::BlockLimits limits = parallelism::kScoreLimits;
  limits.thread_cap = ctx.thread_limit;
  const std::size_t n = matches.size();
  auto result_of = [&](ScoreBuffers& buf, std::size_t i) {
    const FileItem& f = index.files[seg.file_at(matches[i].index)];
    return score_one<kWithDistance>(view, buf, matches[i], f, index.stores);
  };
  const bool has_k = ctx.pagination.limit != 0;
  // The sum saturates so that a huge offset cannot wrap to a small k and drop results the page
  // needs.
  const std::uint64_t k = saturating_sum(ctx.pagination.offset, ctx.pagination.limit);
  if (n < kPreselectMinMatches || !has_k || k >= kPreselectMaxK) {
    parallelism::SearchBlocks::extend_filter_map(
        pool, n, limits, out.results, ScoreBuffers::make,
        [&](ScoreBuffers& buf, std::size_t i) -> std::optional<FileResult> { return result_of(buf, i); });
    return;
  }
  const std::size_t kk = static_cast<std::size_t>(k);
  const bool bounded = n >= kBoundedMinMatches && k <= kBoundedMaxK;
  parallelism::SearchBlocks::extend_in(
      pool, n, limits, out.results, ScoreBuffers::make,
      [&](ScoreBuffers& buf, std::size_t begin, std::size_t end, std::vector<FileResult>& o) {
        std::vector<FileResult> step_results;
        for (std::size_t step = begin; step < end; step += kSelectionStep) {
          const std::size_t step_end = std::min(end, step + kSelectionStep);
          step_results.clear();
          // The threshold starts empty in each step, because it ranks only that step's results.
          std::optional<FileResult> threshold;
          for (std::size_t i = step; i < step_end; ++i) {
            FileResult r = result_of(buf, i);
            if (bounded) {
              // At least k results of this step already rank no lower than the threshold, so one
              // that does not come before it cannot be among the best k.
              if (threshold && !file_result_before(r, *threshold)) continue;
              step_results.push_back(r);
              // With k = 60 the buffer grows to 120 and is cut back to 60. Reading the threshold
              // at kk - 1 requires keep_best to leave the last kept result there.
              if (step_results.size() == 2 * kk) {
                keep_best(step_results, kk, file_result_before);
                threshold = step_results[kk - 1];
              }
            } else {
              step_results.push_back(r);
            }
          }
          keep_best(step_results, kk, file_result_before);
          o.insert(o.end(), step_results.begin(), step_results.end());
        }
      });
}

SegmentScores match_and_score_working_files(const IndexView& index, const Segment& seg, std::size_t prefix_len,
                                            const ScoreContext& ctx, ThreadPool& pool) {
  SegmentScores out;
  const auto texts = ctx.query->fuzzy_query.texts();
  const auto parts = usable_parts(ctx.query->fuzzy_query);
  const fuzzy::MatcherConfig config = search_matcher_config(texts, ctx.typo_budget);
  // A file refused by path_filter looks like a deleted one and never reaches the matcher. Later
  // parts fetch their survivors again, so the filter can be asked about a file more than once.
  auto fetch = [&](std::size_t working, std::span<char, kMaxPathBytes> buf) {
    const FileItem& f = index.files[seg.file_at(working)];
    auto haystack = file_haystack(f, index.stores, prefix_len, buf);
    if (haystack && ctx.path_filter && !(*ctx.path_filter)(f, *haystack)) return decltype(haystack){};
    return haystack;
  };
  // Unlike path_filter, hit_filter is asked only about files that the first matched part has hit.
  const HitTest keep_hit = [&](std::size_t working, std::string_view path) {
    return (*ctx.hit_filter)(index.files[seg.file_at(working)], path);
  };
  const std::vector<fuzzy::Match> matches =
      match_fuzzy_parts(pool, ctx.thread_limit, parts, config, seg.working_count(), fetch, ctx.abort,
                        ctx.hit_filter ? &keep_hit : nullptr, &out.first_pass_ran);
  out.matched = matches.size();
  if (matches.empty()) return out;
  // The count is this segment's own, so the file-name re-match can be on for one segment and off
  // for another.
  const QueryView view = make_query_view(ctx, texts, static_cast<std::uint16_t>(prefix_len), config, matches.size());
  if (ctx.current_file) score_matches<true>(index, seg, matches, view, ctx, pool, out);
  else score_matches<false>(index, seg, matches, view, ctx, pool, out);
  return out;
}

}  // namespace

FileSearchPage sort_and_paginate(std::vector<FileResult> results, std::uint64_t offset, std::uint64_t limit) {
  log::Span span(log::Level::Debug, "sort_and_paginate");
  FileSearchPage page;
  // The size must be read before the results are moved into sort_page.
  page.total_matched = results.size();
  bool past = false;
  const auto top = sort_page(std::move(results), offset, limit, file_result_before, &past);
  if (past)
    QLOG_WARN(kLogTarget, "Pagination: offset >= total_matched, returning empty",
              {{"offset", offset}, {"total_matched", page.total_matched}});
  page.items.reserve(top.size());
  page.scores.reserve(top.size());
  for (const FileResult& r : top) {
    page.items.push_back(r.item);
    page.scores.push_back(r.score);
  }
  return page;
}

FileSearchPage fuzzy_match_and_score_files(const IndexView& index, const ResolvedScope* scope,
                                           const ScoreContext& ctx) {
  log::Span span(log::Level::Debug, "fuzzy_match_and_score_files");
  ThreadPool& pool = ctx.pool ? *ctx.pool : parallelism::search_pool();
  const auto& query = *ctx.query;
  std::vector<Segment> segments = file_segments(index, scope, query.constraints, pool);
  const std::size_t prefix_len = scope ? scope->base->prefix.size() : 0;
  if (!has_usable_text(query.fuzzy_query)) {
    // No fuzzy pass follows to apply path_filter through fetch, so the segments are filtered up
    // front.
    if (ctx.path_filter) segments = keep_passing(index, std::move(segments), prefix_len, *ctx.path_filter, pool);
    FileSearchPage page =
        ctx.exclude_frecency ? rank_by_path(index, segments, ctx) : rank_by_frecency(index, segments, ctx);
    page.every_file_seen = true;
    return page;
  }

  std::vector<FileResult> combined;
  std::uint64_t total_matched = 0;
  bool every_file_seen = true;
  for (const Segment& seg : segments) {
    SegmentScores s = match_and_score_working_files(index, seg, prefix_len, ctx, pool);
    total_matched += s.matched;
    // One segment whose first pass was skipped, by an abort or by a part that cannot match paths,
    // makes the flag false for the whole page.
    every_file_seen = every_file_seen && s.first_pass_ran;
    if (combined.empty()) combined = std::move(s.results);
    else combined.insert(combined.end(), s.results.begin(), s.results.end());
  }
  FileSearchPage page = sort_and_paginate(std::move(combined), ctx.pagination.offset, ctx.pagination.limit);
  // sort_and_paginate counted only the results that survived pre-selection, so the full match
  // count replaces its value.
  page.total_matched = total_matched;
  page.every_file_seen = every_file_seen;
  return page;
}

std::vector<ByteRange> char_indices_to_byte_ranges(std::string_view text, std::span<const std::uint32_t> positions) {
  std::vector<ByteRange> out;
  for (const std::uint32_t p : positions) {
    if (p >= text.size()) break;
    std::size_t start = p;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && p - start < 3) --start;
    std::size_t len = common::utf8::decode_at(text, start).length;
    if (start + len <= p) {  // a stray continuation byte stands alone
      start = p;
      len = 1;
    }
    const auto s = static_cast<std::uint32_t>(start), e = static_cast<std::uint32_t>(start + len);
    if (!out.empty() && out.back().end >= s) out.back().end = std::max(out.back().end, e);
    else out.push_back({s, e});
  }
  return out;
}

void merge_byte_offsets(std::vector<ByteRange>& ranges) {
  if (ranges.size() < 2) return;
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.start != b.start ? a.start < b.start : a.end < b.end; });
  std::vector<ByteRange> kept;
  for (const ByteRange& r : ranges) {
    // Ranges {5,7}, {1,3}, {3,4} become {1,4}, {5,7}. The early return above leaves a lone empty
    // range in place.
    if (r.end <= r.start) continue;
    if (!kept.empty() && r.start <= kept.back().end) kept.back().end = std::max(kept.back().end, r.end);
    else kept.push_back(r);
  }
  ranges = std::move(kept);
}

}  // namespace quarn_search::score
