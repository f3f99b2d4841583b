// File scoring: one fuzzy `Match` of a query against a file's relative path becomes a (`FileItem`, `Score`)
// pair. The total is the match score plus frecency, git and file-name terms, the query-history (combo)
// boost, the path-alignment bonus and, in the distance form, the directory-distance and current-file
// penalties.
//
// `QueryView` is built once per search and shared read-only; `ScoreBuffers` is one worker's scratch (its
// file-name matcher is built on the worker's first re-match and reused for the rest of the call).
// The scorer never fails.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/core/index/chunked_path_store.h"
#include "quarn/core/index/items.h"
#include "quarn/core/score/query_matcher.h"
#include "quarn/core/score/score.h"

namespace quarn_search::score {

// libgit2 status bits that mark pending changes (index new/modified, worktree new/modified/renamed).
inline constexpr std::uint32_t kDirtyGitBits = 0x983;
// A re-match of the file name alone is made only below this many first-pass matches.
inline constexpr std::size_t kRematchMaxMatches = 15000;
inline constexpr std::int32_t kMaxDistancePenalty = 20;

// The current file's directory, split into components.
struct CurrentDir {
  std::vector<std::string> components;  // a leading "/" is a component
};

// The parent directory of a path (empty for a path of one component), split by the common path rules.
CurrentDir current_dir_of(std::string_view current_file);

struct QueryView {
  std::string_view first_part;  // the first fuzzy text as the query gives it, short or not
  bool path_like = false;
  bool rematch_file_name = false;
  std::uint16_t scope_prefix_len = 0;  // haystacks are scope-relative when non-zero
  fuzzy::MatcherConfig config;
  std::optional<std::string> entry_path;  // the history entry's path, invalid UTF-8 replaced
  const QueryHistoryEntry* entry = nullptr;
  std::optional<CurrentDir> current_dir;
  std::optional<std::string_view> current_file;
  std::uint32_t combo_boost_multiplier = 0;
  std::uint32_t min_combo_count = 0;
  bool exclude_frecency = false;
};

// Builds the view for one search; `match_count` is the number of matches of the segment.
QueryView make_query_view(const ScoreContext& ctx, std::span<const std::string_view> fuzzy_texts,
                          std::uint16_t scope_prefix_len, const fuzzy::MatcherConfig& config, std::size_t match_count);

struct ScoreBuffers {
  std::optional<fuzzy::Matcher> name_matcher;
  std::array<char, kMaxPathBytes> path_buf;  // the relative path, rebuilt when a term needs it
  bool distance_valid = false;
  std::uint32_t distance_dir = 0;
  std::int32_t distance_penalty = 0;

  static ScoreBuffers make() { return ScoreBuffers{}; }
};

// `store` is the store that holds the file's path.
FileResult score_file(const QueryView& view, ScoreBuffers& buffers, const fuzzy::Match& match, const FileItem& file,
                      PathStoreView store);
FileResult score_file_with_distance(const QueryView& view, ScoreBuffers& buffers, const fuzzy::Match& match,
                                    const FileItem& file, PathStoreView store);

// -min(levels of `current` below the common ancestor with `candidate_dir`, 20).
std::int32_t directory_distance_penalty(std::span<const std::string> current, std::string_view candidate_dir);

// Conventional entry-point names (exact bytes): mod.rs, lib.rs, main.c, main.rs, index.js, __init__.py ...
bool is_special_filename(std::string_view name);

// Frecency boost shared by files and directories: (base x frecency, saturating) / 100.
inline std::int32_t frecency_boost(std::int32_t base, std::int32_t frecency) {
  return saturating_mul(base, frecency) / 100;
}

}  // namespace quarn_search::score
