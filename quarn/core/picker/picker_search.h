// The searches of one installed picker: options and results of `FilePicker::fuzzy_search`,
// `fuzzy_search_directories`, `fuzzy_search_mixed`, `glob` and `live_file_count_in` (picker_search.cpp).
//
// Contract
// - Searches never fail: no match gives empty lists and the totals.
// - Results borrow the picker's items: they are valid while the caller holds the read guard it searched
//   under.
// - Typo budget: clamp(L / 4, 2, 6), L the byte length of the fuzzy text, of the first part, or of the
//   trimmed raw query. Worker count: `max_threads`, or the processors this process may run on (4 when
//   unknown).
// - File results carry highlight ranges in the path as shown (relative to the scope): byte ranges, whole
//   characters, sorted and merged.
// - The mixed search asks each sub-search for 2 x (offset + limit) results, merges files then directories
//   and sorts them stably by total (equal totals: files first, each list in its own result order), or by
//   relative path when frecency is excluded and the query has no usable text; tied entries therefore never
//   repeat or vanish between pages.
// Thread-safety: any number of searches may run at once under the read lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/core/index/items.h"
#include "quarn/core/score/file_search.h"
#include "quarn/core/score/score.h"
#include "quarn/query-parser/location.h"

namespace quarn_search {

using score::PaginationArgs;

struct FuzzySearchOptions {
  std::string scope;  // a directory prefix such as "src/ui/"; empty: the whole index
  std::size_t max_threads = 0;
  std::optional<std::string> current_file;
  std::optional<std::string> project_path;  // key of the query history
  PaginationArgs pagination;
  std::uint32_t combo_boost_multiplier = 0;
  std::uint32_t min_combo_count = 0;
  bool exclude_frecency = false;
  // Set when the caller no longer wants the answer (its client went away); the search then ends early
  // with an empty page. Null: never.
  const std::atomic<bool>* abort = nullptr;
  // File searches: a file whose scope-relative path fails it is left out (`score::ScoreContext::path_filter`).
  const score::PathFilter* path_filter = nullptr;
  // File searches: offered each file the query's first matched part accepts, before scoring; false leaves
  // it out (`score::ScoreContext::hit_filter`).
  const score::PathFilter* hit_filter = nullptr;
};

struct FileSearchResult {
  std::vector<const FileItem*> items;
  std::vector<score::Score> scores;
  std::vector<std::vector<score::ByteRange>> highlights;
  std::size_t total_matched = 0;
  std::size_t total_files = 0;
  std::optional<quarn_query_parser::Location> location;
  // Whether every file in scope went through the matching pass (`score::FileSearchPage::every_file_seen`):
  // then `path_filter` was asked about every live one.
  bool every_file_seen = false;
};

struct DirSearchResult {
  std::vector<const DirItem*> items;
  std::vector<score::Score> scores;
  std::size_t total_matched = 0;
  std::size_t total_dirs = 0;
};

struct MixedSearchResult {
  std::vector<MixedItemRef> items;
  std::vector<score::Score> scores;
  std::size_t total_matched = 0;
  std::size_t total_files = 0;
  std::size_t total_dirs = 0;
  std::optional<quarn_query_parser::Location> location;
};

// A mixed search without a limit returns at most this many entries.
inline constexpr std::size_t kMixedDefaultLimit = 100;

namespace file_picker {

// `max_threads`, or the processors available to this process, or 4.
std::size_t worker_count(std::size_t max_threads);

}  // namespace file_picker

}  // namespace quarn_search
