// Records shared by file and directory search: the `Score` breakdown of one result, the per-search
// `ScoreContext`, paging arguments and the page records the searches return.
//
// A `Score` tells why a result ranks where it does: `total` orders the results (highest first) and the other
// numbers are the terms it was built from. Integer arithmetic throughout: divisions truncate, additions into
// `total` saturate at the signed 32-bit limits.
//
// Thread safety: plain values. A `ScoreContext` is read-only while a search runs and may be shared by its
// workers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/core/dbs/query_tracker.h"
#include "quarn/core/index/constraints.h"
#include "quarn/core/index/items.h"
#include "quarn/core/pool/thread_pool.h"
#include "quarn/query-parser/query.h"

namespace quarn_search::score {

namespace match_type {
inline constexpr std::string_view kFuzzyPath = "fuzzy_path";
inline constexpr std::string_view kExactPath = "exact_path";
inline constexpr std::string_view kFuzzyFilename = "fuzzy_filename";
inline constexpr std::string_view kExactFilename = "exact_filename";
inline constexpr std::string_view kFuzzyDirname = "fuzzy_dirname";
inline constexpr std::string_view kExactDirname = "exact_dirname";
inline constexpr std::string_view kFrecency = "frecency";
inline constexpr std::string_view kPath = "path";
}  // namespace match_type

// Fields in the order in which they are serialised.
struct Score {
  std::int32_t total = 0;
  std::int32_t base_score = 0;
  std::int32_t filename_bonus = 0;
  std::int32_t special_filename_bonus = 0;  // when set, `filename_bonus` holds the same value, counted once
  std::int32_t frecency_boost = 0;
  std::int32_t git_status_boost = 0;
  std::int32_t git_recency_boost = 0;
  std::int32_t distance_penalty = 0;      // 0 or negative
  std::int32_t current_file_penalty = 0;  // 0 or negative
  std::int32_t combo_match_boost = 0;
  std::int32_t path_alignment_bonus = 0;
  bool exact_match = false;
  std::string_view match_type = match_type::kPath;  // one of the static texts above
  bool operator==(const Score&) const = default;
};

// Limit 0 means "no limit".
struct PaginationArgs {
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
  bool operator==(const PaginationArgs&) const = default;
};

// The file chosen earlier for the same query (query-history store).
using dbs::QueryHistoryEntry;

// The inputs of one file or directory search. Directory search reads neither the history entry nor the
// combo settings.
// A test of a candidate file and its path relative to the scope; called concurrently from the workers.
using PathFilter = std::function<bool(const FileItem&, std::string_view)>;

struct ScoreContext {
  const quarn_query_parser::QuarnQuery* query = nullptr;  // must outlive the search
  std::optional<QueryHistoryEntry> last_query_entry;
  std::optional<std::string> current_file;  // relative to the index base to take effect
  std::size_t thread_limit = 0;              // 0: the pool's size
  PaginationArgs pagination;
  std::uint32_t combo_boost_multiplier = 0;
  std::uint32_t min_combo_count = 0;
  std::uint16_t typo_budget = 2;
  bool exclude_frecency = false;
  ThreadPool* pool = nullptr;  // the search pool when null
  const std::atomic<bool>* abort = nullptr;  // set: stop between query parts, the page left empty
  // Set (file searches): a file whose path relative to the scope fails it is no candidate, as if a
  // constraint had left it out; tested while matching, so it costs no pass of its own.
  const PathFilter* path_filter = nullptr;
  // Set (file searches with usable text): offered each file the first matched query part accepts, with the
  // same path, before it is scored; false leaves it out. Called concurrently from the workers.
  const PathFilter* hit_filter = nullptr;
};

struct FileResult {
  const FileItem* item = nullptr;
  Score score;
};

struct FileSearchPage {
  std::vector<const FileItem*> items;
  std::vector<Score> scores;
  std::uint64_t total_matched = 0;
  // Whether every live file of the search went through the first matching pass (or, without usable text,
  // the path filter): false when the search ended early or skipped its pass, as for a part that no path
  // can match or a set abort flag.
  bool every_file_seen = false;
};

struct DirSearchPage {
  std::vector<const DirItem*> items;
  std::vector<Score> scores;
  std::uint64_t total_matched = 0;
};

// What a search reads of one index: the published items, the sorted counts and the two path stores.
struct IndexView {
  std::span<const FileItem> files;
  std::size_t sorted_file_count = 0;
  std::span<const DirItem> dirs;
  PathStores stores;
};

inline std::int32_t saturating_add(std::int32_t a, std::int64_t b) {
  const std::int64_t s = static_cast<std::int64_t>(a) + b;
  if (s > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (s < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(s);
}
inline std::int32_t saturating_mul(std::int32_t a, std::int32_t b) { return saturating_add(0, std::int64_t{a} * b); }

// Typo budget of a query: clamp(L / 4, 2, 6), L the byte length of the fuzzy text, of the first part when
// there are parts, else of the trimmed raw query (as an unsigned 16-bit value).
std::uint16_t typo_budget_for(const quarn_query_parser::QuarnQuery& query);

}  // namespace quarn_search::score
