/*
 * Ranks files when no text is matched, by a frecency total or by relative path. Both rankings walk
 * the working files of each segment, skip deleted ones and count the live ones before paging, so
 * total_matched does not depend on the page. The frecency ranking carries only a pointer and a
 * total per file and builds the full Score for the page's entries alone. Both steps use
 * frecency_terms, so the reported terms add up to the total that set the order. Large unfiltered
 * segments are first cut down to the entries that can still reach the page.
 */
#include "quarn/core/score/no_text.h"

#include <array>

#include "quarn/core/log/logger.h"
#include "quarn/core/pool/search_blocks.h"
#include "quarn/core/score/file_scorer.h"
#include "quarn/core/score/match_parts.h"
#include "quarn/core/score/paging.h"

namespace quarn_search::score {

namespace {

ThreadPool& pool_of(const ScoreContext& ctx) { return ctx.pool ? *ctx.pool : parallelism::search_pool(); }

struct Terms {
  std::int32_t f = 0, dirty = 0, r = 0, c = 0;
  std::int32_t total() const { return f + dirty + r + c; }
};

// With access 10 and modification 5, f is 30; a dirty file gains 30 * 15 / 100 = 4, truncated, so
// an f below 7 gains nothing.
Terms frecency_terms(const FileItem& file, PathStoreView store, const ScoreContext& ctx) {
  Terms t;
  t.f = std::int32_t{file.access_frecency} + 4 * std::int32_t{file.modification_frecency};
  if (file.git_status && (*file.git_status & kDirtyGitBits)) t.dirty = t.f * 15 / 100;
  t.r = file.git_recency;
  // Comparing lengths first spares rebuilding the path of nearly every file. The penalty cancels f
  // but not the git terms, so a dirty current file with f 30 still totals 4 plus its git recency.
  if (ctx.current_file && file.path.len == ctx.current_file->size()) {
    std::array<char, kMaxPathBytes> buf;
    if (simd_path::rebuild(file.path, store, buf) == *ctx.current_file) t.c = -t.f;
  }
  return t;
}

// `live` also counts the entries that selection throws away; without it the total would shrink to
// what was kept.
struct StepBest {
  std::uint64_t live = 0;
  std::vector<FrecencyEntry> entries;
};

// Best k entries of each 4096-file step of [begin, end), through a buffer of at most 2k entries.
void best_of_block(const IndexView& index, const Segment& seg, const ScoreContext& ctx, std::size_t k,
                   std::size_t begin, std::size_t end, std::vector<StepBest>& out) {
  for (std::size_t step = begin; step < end; step += kSelectionStep) {
    const std::size_t step_end = std::min(end, step + kSelectionStep);
    StepBest best;
    std::optional<FrecencyEntry> threshold;
    for (std::size_t i = step; i < step_end; ++i) {
      const FileItem& f = index.files[seg.begin + i];
      if (f.is_deleted()) continue;
      ++best.live;
      const FrecencyEntry e{&f, frecency_terms(f, index.stores.for_item(f), ctx).total()};
      // The threshold is the worst of k entries already kept in this step, so an entry that does
      // not come before it cannot be among the step's best k.
      if (threshold && !frecency_entry_before(e, *threshold)) continue;
      best.entries.push_back(e);
      // Letting the buffer grow to 2k spreads the cost of a cut over k accepted entries: for k =
      // 10 it is cut from 20 to 10, then refilled. k must be at least 1, which the caller's limit
      // test ensures.
      if (best.entries.size() == 2 * k) {
        keep_best(best.entries, k, frecency_entry_before);
        // The order puts better entries first, so its maximum is the worst entry kept.
        threshold = *std::max_element(best.entries.begin(), best.entries.end(), frecency_entry_before);
      }
    }
    keep_best(best.entries, k, frecency_entry_before);
    out.push_back(std::move(best));
  }
}

}  // namespace

Score frecency_score(const FileItem& file, PathStoreView store, const ScoreContext& ctx) {
  const Terms t = frecency_terms(file, store, ctx);
  Score s;
  s.match_type = match_type::kFrecency;
  s.total = t.total();
  s.frecency_boost = t.f;
  s.git_status_boost = t.dirty;
  s.git_recency_boost = t.r;
  s.current_file_penalty = t.c;
  return s;
}

FileSearchPage rank_by_frecency(const IndexView& index, std::span<const Segment> segments, const ScoreContext& ctx) {
  ThreadPool& pool = pool_of(ctx);
  // The end of the page: offset 20 and limit 10 need the best 30 entries. Saturating keeps a huge
  // offset from wrapping round to a small k.
  const std::uint64_t k = saturating_sum(ctx.pagination.offset, ctx.pagination.limit);
  std::vector<FrecencyEntry> entries;
  std::uint64_t total_matched = 0;
  for (const Segment& seg : segments) {
    const std::size_t size = seg.end - seg.begin;
    // best_of_block reads files straight from the segment's start, so it needs a segment without a
    // position list. Limit 0 means no limit, and k would then cut off entries the page needs.
    if (seg.all && size >= kFrecencyBlockSelectMin && ctx.pagination.limit != 0 && k <= kFrecencyBlockSelectMaxK) {
      parallelism::BlockLimits limits = parallelism::kRankByFrecencyLimits;
      limits.thread_cap = ctx.thread_limit;
      std::vector<StepBest> steps;
      parallelism::SearchBlocks::extend_in(
          pool, size, limits, steps, parallelism::no_scratch,
          [&](parallelism::NoScratch&, std::size_t b, std::size_t e, std::vector<StepBest>& o) {
            best_of_block(index, seg, ctx, static_cast<std::size_t>(k), b, e, o);
          });
      for (auto& st : steps) {
        total_matched += st.live;
        entries.insert(entries.end(), st.entries.begin(), st.entries.end());
      }
      continue;
    }
    const std::size_t before = entries.size();
    auto entry_of = [&](std::size_t working) -> std::optional<FrecencyEntry> {
      const FileItem& f = index.files[seg.file_at(working)];
      if (f.is_deleted()) return std::nullopt;
      return FrecencyEntry{&f, frecency_terms(f, index.stores.for_item(f), ctx).total()};
    };
    if (seg.all) {
      parallelism::BlockLimits limits = parallelism::kFrecencyTotalsLimits;
      limits.thread_cap = ctx.thread_limit;
      parallelism::SearchBlocks::extend_filter_map(pool, size, limits, entries, parallelism::no_scratch,
                                                   [&](parallelism::NoScratch&, std::size_t i) { return entry_of(i); });
    } else {
      for (std::size_t i = 0; i < seg.positions.size(); ++i)
        if (auto e = entry_of(i)) entries.push_back(*e);
    }
    // On this path every live file has an entry, so the growth of the list is the count; block
    // selection has to add up `live` instead.
    total_matched += entries.size() - before;
  }

  FileSearchPage page;
  page.total_matched = total_matched;
  bool past = false;
  std::vector<FrecencyEntry> top;
  {
    log::Span span(log::Level::Debug, "sort_and_paginate");
    // The past-the-end test holds after block selection too: a step keeps either all its live
    // entries or k of them, and k is greater than the offset there.
    top = sort_page(std::move(entries), ctx.pagination.offset, ctx.pagination.limit, frecency_entry_before, &past);
  }
  if (past)
    QLOG_WARN(kLogTarget, "Pagination: offset >= total_matched, returning empty",
              {{"offset", ctx.pagination.offset}, {"total_matched", total_matched}});
  for (const FrecencyEntry& e : top) {
    page.items.push_back(e.item);
    page.scores.push_back(frecency_score(*e.item, index.stores.for_item(*e.item), ctx));
  }
  return page;
}

FileSearchPage rank_by_path(const IndexView& index, std::span<const Segment> segments, const ScoreContext& ctx) {
  std::vector<const FileItem*> live;
  for (const Segment& seg : segments)
    for (std::size_t i = 0; i < seg.working_count(); ++i) {
      const FileItem& f = index.files[seg.file_at(i)];
      if (!f.is_deleted()) live.push_back(&f);
    }
  FileSearchPage page;
  page.total_matched = live.size();
  // Returning here saves rebuilding paths for an empty page, while the total is still reported.
  if (ctx.pagination.offset >= live.size()) return page;
  std::string text;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  spans.reserve(live.size());
  std::string one;
  for (const FileItem* f : live) {
    simd_path::rebuild_into(f->path, index.stores.for_item(*f), one);
    // Offsets are stored rather than views because appending may move the buffer. Paths "a/x" and
    // "b/yy" give (0, 3) and (3, 4), and path_of makes views once the buffer is complete.
    spans.emplace_back(text.size(), one.size());
    text.append(one);
  }
  auto path_of = [&](std::size_t i) { return std::string_view(text).substr(spans[i].first, spans[i].second); };
  for (std::size_t i : paginate_by_path(live.size(), path_of, ctx.pagination.offset, ctx.pagination.limit)) {
    page.items.push_back(live[i]);
    Score s;
    s.match_type = match_type::kPath;
    page.scores.push_back(s);
  }
  return page;
}

}  // namespace quarn_search::score
