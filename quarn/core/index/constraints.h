// Constraint evaluation: which index items satisfy a query's constraints (extensions, globs, texts, path
// segments, file paths, git status filters, negations), optionally within a search scope.
//
// A `ConstraintPlan` is prepared once per search: plain extensions are split off (tested first, straight
// from the path chunks); globs are either matched in one batch over all in-scope paths up front (when the
// query's constraints are globs and nothing else) or compiled for per-item tests. Path constraints see the
// path relative to the scope prefix.
//
// Deleted items are not filtered here; callers leave them out.
// Thread safety: a plan is immutable after construction and shared by all workers of one selection; each
// worker uses its own `ConstraintsBuffers`. Items are read under the index's read lock held by the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarn/core/index/chunked_path_store.h"
#include "quarn/core/index/glob_match.h"
#include "quarn/core/index/items.h"
#include "quarn/core/index/scope.h"
#include "quarn/core/pool/thread_pool.h"
#include "quarn/query-parser/constraints.h"

namespace quarn_search {

using quarn_query_parser::Constraint;
using quarn_query_parser::GitStatusFilter;

// The main path store of the last scan and the overflow store of items added since.
struct PathStores {
  PathStoreView main;
  PathStoreView overflow;
  PathStoreView for_item(const FileItem& f) const { return f.in_overflow_store() ? overflow : main; }
  PathStoreView for_item(const DirItem& d) const { return d.in_overflow_store() ? overflow : main; }
};

// Per-worker scratch: one string for directory names, one for rebuilt paths.
struct ConstraintsBuffers {
  std::string dir_name;
  std::string path;
  static ConstraintsBuffers make() {
    ConstraintsBuffers b;
    b.dir_name.reserve(64);
    b.path.reserve(64);
    return b;
  }
};

enum class ScopeMode : std::uint8_t {
  None,    // no scope
  Inside,  // the slice is one of the scope's sorted ranges: in scope by construction
  Check,   // membership tested per item (items appended after a scan)
};

struct Selection {
  struct All {};
  struct Empty {};
  struct Positions {
    std::vector<std::uint32_t> positions;  // ascending, within the slice
  };
  std::variant<All, Empty, Positions> value;
};

// libgit2 status bits the filters test.
namespace git_bits {
inline constexpr std::uint32_t kChanged = 0x983;    // index new/modified, worktree new/modified/renamed
inline constexpr std::uint32_t kUntracked = 0x80;   // worktree new
inline constexpr std::uint32_t kStaged = 0x1f;      // index new/modified/deleted/renamed/type change
}  // namespace git_bits

class ConstraintPlan {
 public:
  struct GlobNone {};
  struct GlobBitmaps {
    std::vector<glob::MatchFlags> flags;  // per Glob constraint, indexed by position within the slice
  };
  struct GlobCompiled {
    std::vector<std::optional<GlobPattern>> patterns;  // per Glob constraint; absent = did not compile
  };
  using GlobState = std::variant<GlobNone, GlobBitmaps, GlobCompiled>;

  GlobState globs;
  std::vector<std::string_view> extensions;  // plain (not negated) extensions: alternatives
  std::vector<const Constraint*> others;     // every other constraint, in query order
  const ResolvedScope* scope = nullptr;

  // `constraints` and `scope` must outlive the plan. `pool` runs a batch glob-set route (search pool when
  // null).
  static ConstraintPlan for_files(std::span<const Constraint> constraints, std::span<const FileItem> files,
                                  PathStores stores, const ResolvedScope* scope, bool lazy_globs,
                                  ThreadPool* pool = nullptr);
  static ConstraintPlan for_dirs(std::span<const Constraint> constraints, std::span<const DirItem> dirs,
                                 PathStores stores, const ResolvedScope* scope, bool lazy_globs,
                                 ThreadPool* pool = nullptr);

  // A plan for per-file tests by content search: none when there are neither constraints nor a scope.
  // `few_candidates` (fewer than half of the files will be tested) only compiles globs instead of
  // batch-matching every path.
  static std::optional<ConstraintPlan> filter_file_indices(std::span<const Constraint> constraints,
                                                           const ResolvedScope* scope,
                                                           std::span<const FileItem> files, PathStores stores,
                                                           bool few_candidates, ThreadPool* pool = nullptr);

  // `position` is the item's index within the slice the plan was built for (for directories: the
  // directory's own position).
  bool matches_file_item(const FileItem& item, std::size_t position, PathStores stores, ConstraintsBuffers& buf) const;
  bool matches_dir_item(const DirItem& item, std::size_t position, PathStores stores, ConstraintsBuffers& buf) const;

  // Filters a slice in parallel blocks (from 10000 items) on `pool` (search pool when null).
  static Selection select(ScopeMode mode, const ResolvedScope* scope, std::span<const FileItem> files,
                          PathStores stores, std::span<const Constraint> constraints, ThreadPool* pool = nullptr);
  static Selection select(ScopeMode mode, const ResolvedScope* scope, std::span<const DirItem> dirs,
                          PathStores stores, std::span<const Constraint> constraints, ThreadPool* pool = nullptr);

 private:
  template <class Item>
  static ConstraintPlan build(std::span<const Constraint> constraints, std::span<const Item> items, PathStores stores,
                              const ResolvedScope* scope, bool lazy_globs, ThreadPool* pool);
  template <class Item>
  bool matches(const Item& item, std::size_t position, PathStores stores, ConstraintsBuffers& buf) const;
  template <class Item>
  static Selection select_impl(ScopeMode mode, const ResolvedScope* scope, std::span<const Item> items,
                               PathStores stores, std::span<const Constraint> constraints, ThreadPool* pool);
};

namespace constraints {

// The item's whole path rebuilt into `buf` (no length limit), without its first `prefix_len` bytes.
std::string_view file_item_path(PathStoreView store, std::size_t prefix_len, const FileItem& item, std::string& buf);
std::string_view dir_item_path(PathStoreView store, std::size_t prefix_len, const DirItem& item, std::string& buf);

}  // namespace constraints

// Whether `segment` is a whole component of `path` followed by a separator ("/" and "\" alike; ASCII
// letters without case): src matches src/a.rs and lib/src/b.rs, not a/src.
bool path_contains_segment(std::string_view path, std::string_view segment);

// Whether the scope-relative `path` is `text` or ends with it right after a separator (same byte
// equality as `path_contains_segment`).
bool path_matches_file_path(std::string_view path, std::string_view text);

// ASCII-case-insensitive substring test; the empty needle is found everywhere.
bool contains_ignore_ascii_case(std::string_view haystack, std::string_view needle);

}  // namespace quarn_search
