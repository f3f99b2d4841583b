// FileSync: the snapshot of one index that a scan builds and the index writer swaps in whole.
//
// Counters and invariants:
// - 0 <= base_file_count <= sorted_file_count <= files->len(). Files [0, base_file_count) and
//   [base_file_count, sorted_file_count) are each sorted by (parent directory position, file name bytes);
//   files from sorted_file_count on were appended one by one after the scan.
// - Directories [0, base_dir_count) are sorted by path bytes; later ones were appended after the scan.
// - Items flagged as overflow items keep their paths in `overflow_store`, all others in `path_store`.
// Thread safety: readers hold the index's read lock; the writer changes the snapshot under the write lock
// (appends are also safe for concurrent readers, see StableBuf). The scope cache has its own mutex.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "quarn/core/index/chunked_path_store.h"
#include "quarn/core/index/items.h"
#include "quarn/core/index/scope.h"
#include "quarn/core/index/stable_buf.h"

namespace quarn_search {

// Capacity, in paths, of the overflow store when it is first created.
inline constexpr std::size_t kOverflowStorePaths = 1024;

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
  ChunkedPathStore& overflow() {
    if (!overflow_store) overflow_store = ChunkedPathStore::with_capacity(kOverflowStorePaths);
    return *overflow_store;
  }
};

}  // namespace quarn_search
