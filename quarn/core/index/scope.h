// Search scope: a directory prefix of the index ("src/ui/") turned into ranges of its sorted items, with a
// small most-recently-used cache per snapshot.
//
// The scanned directories are sorted by path and the files of each sorted run by directory position, so
// the items under a prefix form one directory range and one file range per sorted run. Items appended
// after the scan are not covered by the ranges: appended directories are collected per resolution
// (`ResolvedScope::extra_dirs`), appended files (from `ResolvedScope::tail_start`) are tested one by one.
//
// Thread safety: resolution runs under the index's read lock from any thread; the cache's mutex
// serialises cache look-ups and the building of new entries. A `ScopeBase` is immutable apart from its two
// tables, which are built once by the first user (others wait) and then shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/core/index/chunked_path_store.h"
#include "quarn/core/index/items.h"

namespace quarn_search {

struct FileSync;
struct ResolvedScope;

namespace scope {

inline constexpr std::size_t kScopeCacheEntries = 8;

// Paths of a scope's items relative to its prefix, in one compact store.
struct ScopeTable {
  ChunkedPathStore store;
  std::vector<ChunkedPath> entries;  // one per item of the covered range(s); zero entry = not in scope
};

struct ScopeBase {
  std::string prefix;
  std::uint32_t dir_start = 0, dir_end = 0;        // scanned directories under the prefix
  std::size_t file_start = 0, file_end = 0;        // first sorted run
  std::size_t second_start = 0, second_end = 0;    // second sorted run (absolute positions)

  // The directory table covers [dir_start, dir_end); the file table the first then the second range.
  const ScopeTable& dir_table(const ResolvedScope& resolved, std::span<const DirItem> dirs, PathStoreView main) const;
  const ScopeTable& file_table(const ResolvedScope& resolved, std::span<const FileItem> files,
                               PathStoreView main) const;

 private:
  mutable std::once_flag dir_once_, file_once_;
  mutable ScopeTable dir_table_, file_table_;
};

struct ScopeCache {
  std::mutex mu;
  std::vector<std::shared_ptr<ScopeBase>> entries;  // most recently used last
};

// The table builders behind the once-cells of `ScopeBase`.
ScopeTable build_dir_table(const ScopeBase& base, std::span<const DirItem> dirs, PathStoreView main);
ScopeTable build_file_table(const ResolvedScope& resolved, std::span<const FileItem> files, PathStoreView main);

}  // namespace scope

using scope::ScopeBase;
using scope::ScopeTable;

// A non-empty prefix resolved for one search.
struct ResolvedScope {
  std::vector<std::uint32_t> extra_dirs;  // ascending positions of appended directories under the prefix
  std::shared_ptr<const ScopeBase> base;
  std::size_t tail_start = 0;  // `sorted_file_count` at resolution

  bool contains_dir(std::uint32_t dir) const;
  bool contains_file(const FileItem& file) const { return contains_dir(file.parent_dir); }
};

namespace file_picker {

// Absent for the empty prefix (the whole index); otherwise always present, possibly with empty ranges.
std::optional<ResolvedScope> resolve_scope(const FileSync& sync, std::string_view prefix);

// Live (not deleted) files in the scope: both sorted ranges and the files from `tail_start` on.
std::size_t count_in_scope(const ResolvedScope& resolved, std::span<const FileItem> files);

}  // namespace file_picker

}  // namespace quarn_search
