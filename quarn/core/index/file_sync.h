// FileSync: the snapshot of one index that a scan builds and the index writer swaps in whole.
//
// Counters and invariants:
// - 0 <= base_file_count <= sorted_file_count <= files->len(). Files [0, base_file_count) and
//   [base_file_count, sorted_file_count) are each sorted by (parent directory position, file name bytes);
//   files from sorted_file_count on were appended one by one after the scan.
// - Directories [0, base_dir_count) are sorted by path bytes; later ones were appended after the scan.
// - Items flagged as overflow items keep their paths in `overflow_store`, all others in `path_store`.
// Path lookups: directories of the sorted run by binary search over their paths (rebuilt into a 1024-byte
// buffer, so only the first 1024 bytes of a path take part), files of each sorted run by binary search over
// (parent directory position, file name); items appended after the scan by a linear scan. Lookups find
// deleted items too; callers test the flag.
// Thread safety: readers hold the index's read lock; the writer changes the snapshot under the write lock
// (appends are also safe for concurrent readers, see StableBuf). The scope cache has its own mutex.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "quarn/core/index/chunked_path_store.h"
#include "quarn/core/index/items.h"
#include "quarn/core/index/scope.h"
#include "quarn/core/index/stable_buf.h"

namespace quarn_search {

// Capacity, in paths, of the overflow store when it is first created.
inline constexpr std::size_t kOverflowStorePaths = 1024;

// A binary search's answer: the position found, or where the path would be inserted.
struct DirSearch {
  bool found = false;
  std::size_t position = 0;
  bool operator==(const DirSearch&) const = default;
};

struct FileSync {
  std::shared_ptr<StableBuf<FileItem>> files = StableBuf<FileItem>::from_vec({});
  std::shared_ptr<StableBuf<DirItem>> dirs = StableBuf<DirItem>::from_vec({});
  std::optional<ChunkedPathStore> overflow_store;
  std::shared_ptr<const ChunkedPathStore> path_store;
  mutable scope::ScopeCache scope_cache;

  std::size_t base_file_count = 0;
  std::size_t sorted_file_count = 0;
  std::size_t live_file_count = 0;
  std::size_t base_dir_count = 0;
  std::size_t live_dir_count = 0;

  PathStoreView main_view() const { return path_store ? path_store->view() : PathStoreView{}; }
  PathStoreView overflow_view() const { return overflow_store ? overflow_store->view() : PathStoreView{}; }
  PathStoreView view_for(const FileItem& f) const { return f.in_overflow_store() ? overflow_view() : main_view(); }
  PathStoreView view_for(const DirItem& d) const { return d.in_overflow_store() ? overflow_view() : main_view(); }
  // `dir` (relative, with its trailing "/"; "" for the base) among the first `base_dir_count` directories.
  DirSearch find_base_dir_index(std::string_view dir) const;
  // The file named `name` in directory `parent` within the two sorted runs.
  std::optional<std::size_t> find_base_file_index(std::uint32_t parent, std::string_view name) const;
  // The file at `path` (absolute, under `base`), in the sorted runs or among the appended files.
  std::optional<std::size_t> find_file_by_path(std::string_view path, std::string_view base) const;
  // The file at `rel` (relative to the base).
  std::optional<std::size_t> find_file_by_relative_path(std::string_view rel) const;
  // `dir` in the sorted run or among the appended directories.
  std::optional<std::size_t> find_dir(std::string_view dir) const;
  // `find_dir`, or appends `dir` (interned in the overflow store) and counts it live. None when the
  // directory buffer is full. Only for the index writer, under the write lock.
  std::optional<std::size_t> find_or_insert_dir(std::string_view dir);

  ChunkedPathStore& overflow() {
    if (!overflow_store) overflow_store = ChunkedPathStore::with_capacity(kOverflowStorePaths);
    return *overflow_store;
  }
};

}  // namespace quarn_search
