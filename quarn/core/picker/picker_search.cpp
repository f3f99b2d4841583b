/*
 * Answers the file, directory and mixed searches from the picker's current index snapshot. The
 * file and directory searches sync the snapshot, resolve the scope, fill a score context and pass
 * these to the scorer, then move the returned page into the result. The mixed search runs on top
 * of both and merges their lists into one page. A glob search is a file search with one constraint
 * and no fuzzy text.
 */
#include "quarn/core/picker/picker_search.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "platform/cpu/topology.h"
#include "quarn/core/dbs/query_tracker.h"
#include "quarn/core/log/logger.h"
#include "quarn/core/fuzzy/fuzzy.h"
#include "quarn/core/picker/file_picker.h"
#include "quarn/core/score/dir_search.h"
#include "quarn/core/score/paging.h"
#include "quarn/core/score/query_matcher.h"
#include "quarn/query-parser/query.h"

namespace quarn_search {

namespace {

constexpr std::string_view kTarget = "quarn_search::file_picker";

using quarn_query_parser::FuzzyQuery;
using quarn_query_parser::QuarnQuery;

std::string render_pagination(const PaginationArgs& p) {
  return fmt::format("PaginationArgs {{ offset: {}, limit: {} }}", p.offset, p.limit);
}

score::IndexView index_view(const IndexSnapshot& s) {
  return score::IndexView{s.files->items(), s.sorted_file_count, s.dirs->items(),
                          PathStores{s.main_view(), s.overflow_view()}};
}

// Fills the settings that file and directory searches share; the combo settings and the last query
// entry are left for the file search to set. The context keeps a pointer to the query, so the
// query must outlive it.
score::ScoreContext base_context(const QuarnQuery& query, const FuzzySearchOptions& o, std::size_t workers) {
  score::ScoreContext ctx;
  ctx.query = &query;
  ctx.current_file = o.current_file;
  ctx.thread_limit = workers;
  ctx.pagination = o.pagination;
  ctx.typo_budget = score::typo_budget_for(query);
  ctx.exclude_frecency = o.exclude_frecency;
  ctx.abort = o.abort;
  ctx.path_filter = o.path_filter;
  ctx.hit_filter = o.hit_filter;
  return ctx;
}

// Highlight ranges of the page: every usable part matched again over the page's (scope-relative) paths.
std::vector<std::vector<score::ByteRange>> highlights(const IndexSnapshot& s, const QuarnQuery& query,
                                                      std::span<const FileItem* const> items, std::size_t prefix_len,
                                                      std::uint16_t budget) {
  // One list per page item, returned even when nothing can be matched, so that positions here keep
  // lining up with the items and scores.
  std::vector<std::vector<score::ByteRange>> out(items.size());
  const auto needles = score::usable_parts(query.fuzzy_query);
  if (needles.empty() || items.empty()) return out;
  // Sized once and never resized: the haystacks are views into these strings, and moving a short
  // string would leave its view dangling.
  std::vector<std::string> paths(items.size());
  std::vector<std::string_view> haystacks;
  haystacks.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    simd_path::rebuild_into(items[i]->path, s.view_for(*items[i]), paths[i]);
    // The cut is capped at the path's length because substr throws when it starts past the end; a
    // path shorter than the prefix becomes an empty haystack.
    haystacks.push_back(std::string_view(paths[i]).substr(std::min(prefix_len, paths[i].size())));
  }
  const score::fuzzy::MatcherConfig first = score::search_matcher_config(needles, budget);
  for (std::size_t n = 0; n < needles.size(); ++n) {
    // The first part uses the search's own configuration, and each later part derives its own from
    // that one.
    const auto config = n == 0 ? first : score::later_part_config(first, needles[n]);
    if (!score::may_match_paths(needles[n], config)) continue;
    auto matcher = score::part_matcher(needles[n], config);
    for (auto& m : score::fuzzy::match_list_indices(matcher, haystacks)) {
      if (m.index >= items.size()) continue;
      // Puts the matched character positions in ascending order, each once, before they are turned
      // into byte ranges.
      std::sort(m.indices.begin(), m.indices.end());
      m.indices.erase(std::unique(m.indices.begin(), m.indices.end()), m.indices.end());
      auto ranges = score::char_indices_to_byte_ranges(haystacks[m.index], m.indices);
      out[m.index].insert(out[m.index].end(), ranges.begin(), ranges.end());
    }
  }
  // Different parts can match overlapping or earlier stretches of the same path, so the ranges are
  // merged only after the last part has added its own.
  for (auto& list : out) score::merge_byte_offsets(list);
  return out;
}

}  // namespace

namespace file_picker {

// A nonzero request is taken as it is, even when it exceeds the processor count.
std::size_t worker_count(std::size_t max_threads) {
  if (max_threads != 0) return max_threads;
  const std::size_t n = platform::cpu::allowed_cpus().size();
  return n != 0 ? n : 4;
}

}  // namespace file_picker

FileSearchResult FilePicker::fuzzy_search(const QuarnQuery& query, const dbs::QueryTracker* tracker,
                                          const FuzzySearchOptions& options) const {
  log::Span span(log::Level::Info, "Fuzzy file search", {{"query", log::excerpt(query.raw_query)}});
  const IndexSnapshot& s = sync();
  const auto scope = file_picker::resolve_scope(s, options.scope);
  const std::size_t workers = file_picker::worker_count(options.max_threads);
  QLOG_DEBUG(kTarget, "Fuzzy search",
             {{"raw_query", log::excerpt(query.raw_query)},
              {"pagination", log::Unquoted{render_pagination(options.pagination)}},
              {"max_threads", workers},
              {"current_file", log::excerpt(options.current_file.value_or(""))}});
  const score::IndexView view = index_view(s);
  FileSearchResult result;
  // A scope has to be counted file by file; the whole index already carries its live count.
  result.total_files = scope ? file_picker::count_in_scope(*scope, view.files) : s.live_file_count;
  result.location = query.location;

  score::ScoreContext ctx = base_context(query, options, workers);
  ctx.combo_boost_multiplier = options.combo_boost_multiplier;
  ctx.min_combo_count = options.min_combo_count;
  // History is consulted only when there is both a tracker and a project path. The look-up result
  // is tested at two levels, and unless both hold a value the search simply runs without a last
  // entry.
  if (tracker && options.project_path) {
    if (auto entry = tracker->get_last_query_entry(query.raw_query, *options.project_path, options.min_combo_count);
        entry && *entry)
      ctx.last_query_entry = std::move(**entry);
  }

  const auto start = std::chrono::steady_clock::now();
  score::FileSearchPage page = score::fuzzy_match_and_score_files(view, scope ? &*scope : nullptr, ctx);
  // Must run before the items are moved out of the page below. The scope's prefix length is passed
  // along so that the ranges count from the start of the path as shown, not of the full path.
  result.highlights =
      highlights(s, query, page.items, scope ? scope->base->prefix.size() : 0, ctx.typo_budget);
  result.items = std::move(page.items);
  result.scores = std::move(page.scores);
  result.total_matched = page.total_matched;
  result.every_file_seen = page.every_file_seen;
  // The time is read here, after highlighting, so the logged duration covers matching and
  // highlights but not the scope and history look-ups.
  QLOG_INFO(kTarget, "Fuzzy search completed",
            {{"query", log::excerpt(query.raw_query)},
             {"completed_in", std::chrono::steady_clock::now() - start},
             {"total_matched", result.total_matched},
             {"returned_count", result.items.size()},
             {"pagination", log::Unquoted{render_pagination(options.pagination)}}});
  return result;
}

DirSearchResult FilePicker::fuzzy_search_directories(const QuarnQuery& query, const FuzzySearchOptions& options) const {
  const IndexSnapshot& s = sync();
  const auto scope = file_picker::resolve_scope(s, options.scope);
  const std::size_t workers = file_picker::worker_count(options.max_threads);
  const score::IndexView view = index_view(s);
  DirSearchResult result;
  if (scope) {
    // A scope is a contiguous block of folders plus a list of extra ones. Both loops test the
    // index against the view before reading, so an index past the end adds nothing, and deleted
    // folders are not counted.
    const auto& b = *scope->base;
    for (std::uint32_t i = b.dir_start; i < b.dir_end && i < view.dirs.size(); ++i)
      result.total_dirs += !view.dirs[i].is_deleted();
    for (std::uint32_t i : scope->extra_dirs) result.total_dirs += i < view.dirs.size() && !view.dirs[i].is_deleted();
  } else {
    result.total_dirs = s.live_dir_count;
  }
  const score::ScoreContext ctx = base_context(query, options, workers);
  const auto start = std::chrono::steady_clock::now();
  score::DirSearchPage page;
  {
    log::Span span(log::Level::Debug, "fuzzy_match_and_score_dirs");
    page = score::fuzzy_match_and_score_dirs(view.dirs, view.stores, scope ? &*scope : nullptr, ctx);
  }
  result.items = std::move(page.items);
  result.scores = std::move(page.scores);
  result.total_matched = page.total_matched;
  QLOG_INFO(kTarget, "Directory search completed",
            {{"query", log::excerpt(query.raw_query)},
             {"completed_in", std::chrono::steady_clock::now() - start},
             {"total_matched", result.total_matched},
             {"returned_count", result.items.size()}});
  return result;
}

MixedSearchResult FilePicker::fuzzy_search_mixed(const QuarnQuery& query, const dbs::QueryTracker* tracker,
                                                 const FuzzySearchOptions& options) const {
  const std::uint64_t offset = options.pagination.offset;
  const std::uint64_t limit = options.pagination.limit ? options.pagination.limit : kMixedDefaultLimit;
  // Saturating, so a huge offset gives a window at the maximum instead of wrapping round to a
  // small one.
  const std::uint64_t window = score::saturating_sum(offset, limit);
  FuzzySearchOptions sub = options;
  // Both sub-searches start at 0 because an entry's place in the merged list depends on what the
  // other list holds. With offset 20 and limit 10 the window is 30 and each sub-search is asked
  // for 60 results.
  sub.pagination = {0, score::saturating_sum(window, window)};

  MixedSearchResult result;
  result.location = query.location;
  const DirSearchResult dirs = fuzzy_search_directories(query, sub);
  result.total_dirs = dirs.total_dirs;

  struct Entry {
    MixedItemRef item;
    score::Score score;
    std::string path;
  };
  std::vector<Entry> merged;
  const IndexSnapshot& s = sync();
  // A query ending in a slash lists folders only. The file search is skipped, but the live files
  // in scope are still counted so the total stays filled.
  if (!query.raw_query.empty() && query.raw_query.back() == '/') {
    result.total_files = live_file_count_in(options.scope);
  } else {
    FileSearchResult files = fuzzy_search(query, tracker, sub);
    result.total_files = files.total_files;
    result.total_matched += files.total_matched;
    for (std::size_t i = 0; i < files.items.size(); ++i) {
      Entry e{MixedItemRef{MixedItemRef::File{files.items[i]}}, files.scores[i], {}};
      // The full path is rebuilt for each entry because the sort by path below compares files and
      // folders together.
      simd_path::rebuild_into(files.items[i]->path, s.view_for(*files.items[i]), e.path);
      merged.push_back(std::move(e));
    }
  }
  result.total_matched += dirs.total_matched;
  for (std::size_t i = 0; i < dirs.items.size(); ++i) {
    Entry e{MixedItemRef{MixedItemRef::Dir{dirs.items[i]}}, dirs.scores[i], {}};
    simd_path::rebuild_into(dirs.items[i]->path, s.view_for(*dirs.items[i]), e.path);
    merged.push_back(std::move(e));
  }

  // Without frecency and without text to match, entries are ordered by path, which mixes files and
  // folders instead of listing the files first.
  if (options.exclude_frecency && !score::has_usable_text(query.fuzzy_query)) {
    std::stable_sort(merged.begin(), merged.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
  } else {
    // Equal totals keep files before directories and each sub-search's own order (total, then modification
    // time and position for files): each sub-list is a prefix of the same fixed order whatever the window,
    // so consecutive pages neither repeat nor drop tied entries.
    std::stable_sort(merged.begin(), merged.end(),
                     [](const Entry& a, const Entry& b) { return a.score.total > b.score.total; });
  }
  // An offset past the merged list leaves the page empty while the totals stay set. With 45 merged
  // entries, offset 20 and window 30, entries 20 to 29 are returned.
  if (offset < merged.size()) {
    const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(window, merged.size()));
    for (std::size_t i = static_cast<std::size_t>(offset); i < end; ++i) {
      result.items.push_back(merged[i].item);
      result.scores.push_back(merged[i].score);
    }
  }
  return result;
}

FileSearchResult FilePicker::glob(std::string_view pattern, const FuzzySearchOptions& options) const {
  QuarnQuery query;
  query.raw_query = pattern;
  query.constraints.push_back(quarn_query_parser::Constraint{quarn_query_parser::Constraint::Glob{pattern}});
  // With empty fuzzy text the glob constraint alone selects the files; the null tracker below
  // keeps query history out of it.
  query.fuzzy_query = FuzzyQuery{FuzzyQuery::Empty{}};
  return fuzzy_search(query, nullptr, options);
}

// Counts the way the file search fills its total, so the mixed search reports the same number
// whether or not it ran that search.
std::size_t FilePicker::live_file_count_in(std::string_view scope) const {
  const IndexSnapshot& s = sync();
  const auto resolved = file_picker::resolve_scope(s, scope);
  if (!resolved) return s.live_file_count;
  return file_picker::count_in_scope(*resolved, s.files->items());
}

}  // namespace quarn_search
