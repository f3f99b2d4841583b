// Matching of query parts against the paths of a working list (files or directories), through SearchBlocks.
//
// `fetch(i, buf)` gives the haystack of working item i (a path, possibly scope-relative, at most 1024 bytes)
// or none when the item is deleted. Every usable part must match; the part matched first is the first
// usable one or, with exactly two usable parts of which the second is longer, the second; later parts see
// only the survivors. Merged scores are min((earlier + new) / u, 65535) with u the number of usable parts at
// every step; exact flags AND; end columns belong to the first usable part's match. Match indices are
// working-list positions, in working-list order for the first pass and in survivor order after.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn/core/index/chunked_path_store.h"
#include "quarn/core/log/logger.h"
#include "quarn/core/fuzzy/fuzzy.h"
#include "quarn/core/pool/search_blocks.h"
#include "quarn/core/score/query_matcher.h"

namespace quarn_search::score {

inline constexpr std::size_t kHaystackBatch = 64;
inline constexpr std::string_view kLogTarget = "quarn_search::score";

namespace detail {

// The haystacks of one batch are written straight into `text`, one 1024-byte slot each, and matched from
// there without a further copy.
struct MatchScratch {
  fuzzy::Matcher matcher;
  std::vector<char> text;
  std::vector<std::string_view> haystacks;
  std::vector<std::uint32_t> ids;
  std::vector<fuzzy::Match> hits;
};

// Haystacks shorter than this cannot match a single plain needle with a typo limit.
inline std::size_t min_haystack_bytes(const fuzzy::Matcher& m) {
  const fuzzy::SingleKind* s = m.kind.single();
  if (!s || s->negated || !s->has_max_typos) return 0;
  return fuzzy::min_haystack_len(*s);
}

}  // namespace detail

// The test of a match before it is kept: its working index and haystack; false drops it.
using HitTest = std::function<bool(std::size_t, std::string_view)>;

// One matcher over `count` working items; `item_of(i)` maps a position of this pass to a working index.
// `keep_hit`, when set, is asked about every match.
template <class Fetch, class ItemOf>
std::vector<fuzzy::Match> match_paths(ThreadPool& pool, std::size_t thread_cap, const fuzzy::Matcher& proto,
                                      std::size_t count, const Fetch& fetch, const ItemOf& item_of,
                                      const HitTest* keep_hit = nullptr) {
  std::vector<fuzzy::Match> out;
  parallelism::BlockLimits limits = parallelism::kMatchPathsLimits;
  limits.thread_cap = thread_cap;
  const bool empty_kind = proto.kind.tag() == fuzzy::KindTag::Empty;
  const std::size_t min_len = detail::min_haystack_bytes(proto);
  parallelism::SearchBlocks::extend_in(
      pool, count, limits, out,
      [&] {
        detail::MatchScratch s{proto.clone(), std::vector<char>(kHaystackBatch * kMaxPathBytes), {}, {}, {}};
        s.haystacks.reserve(kHaystackBatch);
        return s;
      },
      [&](detail::MatchScratch& s, std::size_t begin, std::size_t end, std::vector<fuzzy::Match>& o) {
        for (std::size_t g = begin; g < end; g += kHaystackBatch) {
          const std::size_t g_end = std::min(end, g + kHaystackBatch);
          s.haystacks.clear();
          s.ids.clear();
          for (std::size_t i = g; i < g_end; ++i) {
            const std::span<char, kMaxPathBytes> slot(s.text.data() + s.haystacks.size() * kMaxPathBytes,
                                                      kMaxPathBytes);
            const std::optional<std::string_view> h = fetch(item_of(i), slot);
            if (!h) continue;
            if (empty_kind) {
              o.push_back(fuzzy::Match{static_cast<std::uint32_t>(i), 0, 0, false});
              continue;
            }
            if (h->size() < min_len) continue;
            s.haystacks.push_back(*h);
            s.ids.push_back(static_cast<std::uint32_t>(i));
          }
          if (s.ids.empty()) continue;
          s.hits.clear();
          fuzzy::match_list(s.matcher.kind, s.haystacks, s.hits);
          for (fuzzy::Match m : s.hits) {
            if (keep_hit && !(*keep_hit)(item_of(s.ids[m.index]), s.haystacks[m.index])) continue;
            m.index = s.ids[m.index];
            o.push_back(m);
          }
        }
      });
  return out;
}

// All usable parts against `count` working items. A set `abort` flag ends the matching before the next
// part with no match at all. `keep_hit`, when set, is asked about every match of the first pass (the part
// matched first); `first_pass_ran`, when set, is set to whether that pass ran over all `count` items.
template <class Fetch>
std::vector<fuzzy::Match> match_fuzzy_parts(ThreadPool& pool, std::size_t thread_cap,
                                            std::span<const std::string_view> parts,
                                            const fuzzy::MatcherConfig& config, std::size_t count,
                                            const Fetch& fetch, const std::atomic<bool>* abort = nullptr,
                                            const HitTest* keep_hit = nullptr, bool* first_pass_ran = nullptr) {
  if (first_pass_ran) *first_pass_ran = false;
  const auto aborted = [abort] { return abort && abort->load(std::memory_order_relaxed); };
  if (parts.empty()) {
    QLOG_DEBUG(kLogTarget, "match_fuzzy_parts: no valid parts after filtering, returning empty");
    return {};
  }
  const std::size_t u = parts.size();
  const std::size_t primary = (u == 2 && parts[1].size() > parts[0].size()) ? 1 : 0;
  auto config_of = [&](std::size_t p) { return p == 0 ? config : later_part_config(config, parts[p]); };
  for (std::size_t p = 0; p < u; ++p)
    if (!may_match_paths(parts[p], config_of(p))) return {};
  if (aborted()) return {};

  std::vector<fuzzy::Match> current = match_paths(pool, thread_cap, part_matcher(parts[primary], config_of(primary)),
                                                  count, fetch, [](std::size_t i) { return i; }, keep_hit);
  if (first_pass_ran) *first_pass_ran = true;
  for (std::size_t p = 0; p < u && !current.empty(); ++p) {
    if (p == primary) continue;
    if (aborted()) return {};
    const std::vector<fuzzy::Match> next =
        match_paths(pool, thread_cap, part_matcher(parts[p], config_of(p)), current.size(), fetch,
                    [&](std::size_t i) { return static_cast<std::size_t>(current[i].index); });
    std::vector<fuzzy::Match> merged;
    merged.reserve(next.size());
    for (const fuzzy::Match& n : next) {
      const fuzzy::Match& e = current[n.index];
      fuzzy::Match m;
      m.index = e.index;
      m.score = static_cast<std::uint16_t>(std::min<std::uint32_t>((std::uint32_t{e.score} + n.score) / u, 65535));
      m.exact = e.exact && n.exact;
      m.end_column = primary == 1 ? n.end_column : e.end_column;
      merged.push_back(m);
    }
    current = std::move(merged);
  }
  return current;
}

}  // namespace quarn_search::score
