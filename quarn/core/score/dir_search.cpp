/*
 * Finds the directories that fit a query and returns one sorted page of them. candidates first
 * reduces the list to indexes into dirs, using deletion marks, scope and constraints. Without
 * usable text, without_text orders those by frecency or by path; otherwise the fuzzy matcher runs
 * on the pool and each match gets a score from its text, frecency, distance and whether it hit the
 * last path component. Pages hold pointers into the caller's dirs, which must therefore outlive
 * them.
 */
#include "quarn/core/score/dir_search.h"

#include <algorithm>
#include <array>

#include "common/utf8/utf8.h"
#include "quarn/core/score/file_scorer.h"
#include "quarn/core/score/match_parts.h"
#include "quarn/core/score/paging.h"

namespace quarn_search::score {

namespace {

// The directory's relative path without its trailing "/".
std::string_view dir_path(const DirItem& d, const PathStores& stores, std::span<char, kMaxPathBytes> buf) {
  // The result may point into buf, so it has to be used before the same buf is passed in again.
  std::string_view p = simd_path::rebuild(d.path, stores.for_item(d), buf);
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p;
}

std::vector<std::uint32_t> candidates(std::span<const DirItem> dirs, const PathStores& stores,
                                      const ResolvedScope* scope,
                                      std::span<const quarn_query_parser::Constraint> constraints, ThreadPool& pool) {
  const std::size_t prefix_len = scope ? scope->base->prefix.size() : 0;
  std::array<char, kMaxPathBytes> buf;
  auto keep = [&](std::uint32_t i) {
    // A path no longer than the prefix has nothing left to match, which drops the scope's own
    // directory and, without a scope, an empty path. It also keeps the later substr(prefix_len) in
    // range.
    return !dirs[i].is_deleted() && dir_path(dirs[i], stores, buf).size() > prefix_len;
  };
  std::vector<std::uint32_t> out;
  if (scope) {
    std::optional<ConstraintPlan> plan;
    if (!constraints.empty()) plan = ConstraintPlan::for_dirs(constraints, dirs, stores, scope, true, &pool);
    ConstraintsBuffers cb = ConstraintsBuffers::make();
    auto consider = [&](std::uint32_t i) {
      // The range test comes first because keep and the plan both index dirs with i, and
      // extra_dirs comes from the scope rather than from dirs.
      if (i < dirs.size() && keep(i) && (!plan || plan->matches_dir_item(dirs[i], i, stores, cb))) out.push_back(i);
    };
    for (std::uint32_t i = scope->base->dir_start; i < scope->base->dir_end; ++i) consider(i);
    for (std::uint32_t i : scope->extra_dirs) consider(i);
    return out;
  }
  if (constraints.empty()) {
    for (std::uint32_t i = 0; i < dirs.size(); ++i)
      if (keep(i)) out.push_back(i);
    return out;
  }
  Selection sel = ConstraintPlan::select(ScopeMode::None, nullptr, dirs, stores, constraints, &pool);
  // Positions lists the selected indexes and All stands for the whole list; both still pass
  // through keep. With neither, out stays empty.
  if (auto* p = std::get_if<Selection::Positions>(&sel.value)) {
    for (std::uint32_t i : p->positions)
      if (keep(i)) out.push_back(i);
  } else if (std::holds_alternative<Selection::All>(sel.value)) {
    for (std::uint32_t i = 0; i < dirs.size(); ++i)
      if (keep(i)) out.push_back(i);
  }
  return out;
}

DirSearchPage without_text(std::span<const DirItem> dirs, const PathStores& stores,
                           const std::vector<std::uint32_t>& cands, const ScoreContext& ctx) {
  if (!ctx.exclude_frecency) {
    std::vector<DirResult> results;
    results.reserve(cands.size());
    for (std::uint32_t i : cands) {
      DirResult r{&dirs[i], {}};
      r.score.match_type = match_type::kFrecency;
      // With no text score to scale, the raw frecency is the entire total. A relaxed load is
      // enough because no other data is read on the strength of this number.
      r.score.total = r.score.frecency_boost = dirs[i].max_access_frecency.load(std::memory_order_relaxed);
      results.push_back(r);
    }
    return sort_and_paginate_dirs(std::move(results), ctx.pagination.offset, ctx.pagination.limit);
  }
  DirSearchPage page;
  page.total_matched = cands.size();
  // A page past the end is empty but still reports the full match count, and no paths are built
  // for it.
  if (ctx.pagination.offset >= cands.size()) return page;
  std::string text;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::array<char, kMaxPathBytes> buf;
  for (std::uint32_t i : cands) {
    const std::string_view p = dir_path(dirs[i], stores, buf);
    // Offsets are stored instead of views because append can move the text. "a/b" and "c" become
    // "a/bc" with spans {0, 3} and {3, 1}; the start must be taken before the append.
    spans.emplace_back(text.size(), p.size());
    text.append(p);
  }
  auto path_of = [&](std::size_t i) { return std::string_view(text).substr(spans[i].first, spans[i].second); };
  for (std::size_t i : paginate_by_path(cands.size(), path_of, ctx.pagination.offset, ctx.pagination.limit)) {
    // i is a position in cands, so it needs a second lookup to reach dirs. The empty Score keeps
    // items and scores the same length.
    page.items.push_back(&dirs[cands[i]]);
    page.scores.push_back(Score{});
  }
  return page;
}

}  // namespace

DirSearchPage sort_and_paginate_dirs(std::vector<DirResult> results, std::uint64_t offset, std::uint64_t limit) {
  DirSearchPage page;
  // Taken before results is moved away; it counts all matches, not just those on the page.
  page.total_matched = results.size();
  for (const DirResult& r : sort_page(std::move(results), offset, limit, dir_result_before)) {
    page.items.push_back(r.item);
    page.scores.push_back(r.score);
  }
  return page;
}

DirSearchPage fuzzy_match_and_score_dirs(std::span<const DirItem> dirs, const PathStores& stores,
                                         const ResolvedScope* scope, const ScoreContext& ctx) {
  ThreadPool& pool = ctx.pool ? *ctx.pool : parallelism::search_pool();
  const auto& query = *ctx.query;
  const std::vector<std::uint32_t> cands = candidates(dirs, stores, scope, query.constraints, pool);
  if (cands.empty()) return {};
  const auto parts = usable_parts(query.fuzzy_query);
  if (parts.empty()) return without_text(dirs, stores, cands, ctx);

  const fuzzy::MatcherConfig config = search_matcher_config(parts, ctx.typo_budget);
  const std::size_t prefix_len = scope ? scope->base->prefix.size() : 0;
  // Candidate c is matched on its path after the scope prefix, so match columns count from there.
  // Deletion is tested again because a directory may have been marked since candidates ran. The
  // buffer is a parameter since calls may come from several pool threads.
  auto fetch = [&](std::size_t c, std::span<char, kMaxPathBytes> buf) -> std::optional<std::string_view> {
    const DirItem& d = dirs[cands[c]];
    if (d.is_deleted()) return std::nullopt;
    return dir_path(d, stores, buf).substr(prefix_len);
  };
  const std::vector<fuzzy::Match> matches = match_fuzzy_parts(pool, ctx.thread_limit, parts, config, cands.size(), fetch, ctx.abort);

  std::optional<CurrentDir> current;
  if (ctx.current_file) current = current_dir_of(*ctx.current_file);
  const std::uint16_t L = static_cast<std::uint16_t>(parts.front().size());
  const std::uint16_t lead = static_cast<std::uint16_t>(L - 1);
  std::array<char, kMaxPathBytes> buf;
  std::vector<DirResult> results;
  results.reserve(matches.size());
  for (const fuzzy::Match& m : matches) {
    // m.index counts within cands, not dirs.
    const DirItem& d = dirs[cands[m.index]];
    const std::string_view path = dir_path(d, stores, buf);
    Score s;
    const std::int32_t base = m.score;
    s.base_score = base;
    if (!ctx.exclude_frecency) s.frecency_boost = frecency_boost(base, d.max_access_frecency.load(std::memory_order_relaxed));
    if (current) s.distance_penalty = directory_distance_penalty(current->components, path);
    // Moves the name's offset from the full path to the text that was matched: offset 9 with a
    // prefix of 4 gives 5. A name that starts inside the prefix gives 0.
    const std::uint16_t name_start = d.last_component_start > prefix_len
                                         ? static_cast<std::uint16_t>(d.last_component_start - prefix_len)
                                         : 0;
    // Estimates where the match began by assuming the first part matched without gaps: "core"
    // ending at column 7 of "src/core" starts at 7 - 3 = 4. Ending at column 1 gives 0 instead of
    // wrapping below zero.
    const std::uint16_t match_start = m.end_column < lead ? 0 : static_cast<std::uint16_t>(m.end_column - lead);
    std::int32_t total = saturating_add(saturating_add(base, s.frecency_boost), s.distance_penalty);
    if (match_start < name_start) {
      s.match_type = m.exact ? match_type::kExactPath : match_type::kFuzzyPath;
      s.exact_match = m.exact;
    } else {
      // path still includes the prefix, so the unshifted offset is used here; the min keeps substr
      // from throwing if the offset exceeds the path.
      const std::string_view name = path.substr(std::min<std::size_t>(d.last_component_start, path.size()));
      if (common::utf8::ascii_iequals(name, parts.front())) {
        s.match_type = match_type::kExactDirname;
        s.exact_match = true;
        // Dividing first rounds down before doubling: a base of 100 gives 40, a base of 9 gives 2.
        // A name that only matches fuzzily gets 16 for a base of 100, so the full name ranks
        // higher at equal base.
        s.filename_bonus = 2 * (base / 5);
      } else {
        s.match_type = match_type::kFuzzyDirname;
        s.exact_match = m.exact;
        s.filename_bonus = base / 6;
      }
      total = saturating_add(total, s.filename_bonus);
    }
    s.total = total;
    results.push_back({&d, s});
  }
  return sort_and_paginate_dirs(std::move(results), ctx.pagination.offset, ctx.pagination.limit);
}

}  // namespace quarn_search::score
