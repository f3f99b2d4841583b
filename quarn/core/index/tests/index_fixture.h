// Hand-built index snapshots for tests: sorted directories and files as a scan would leave them, plus
// appends and deletions as the index writer makes them.
#pragma once

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "quarn/core/index/file_sync.h"
#include "quarn/core/index/path_utils.h"

namespace quarn_search::testing {

// Keeps the trailing slash: "src/a.rs" gives "src/" and "a.rs" gives "". The result is looked up
// in the directory list and its length becomes name_start, so listed directories must end in a
// slash too.
inline std::string dir_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// `dirs` sorted by bytes (include "" when files lie in the base); `files` in the scan's order: the first
// `base_files` form the first sorted run, the rest the second.
inline std::unique_ptr<FileSync> build_sync(const std::vector<std::string>& dirs, const std::vector<std::string>& files,
                                            std::size_t base_files = static_cast<std::size_t>(-1)) {
  auto sync = std::make_unique<FileSync>();
  auto store = ChunkedPathStore::with_capacity(dirs.size() + files.size());
  std::vector<DirItem> dir_items;
  for (const auto& d : dirs) path_utils::push_dir_path(dir_items, store, d);
  std::vector<FileItem> file_items;
  for (const auto& f : files) {
    const auto dir = dir_of(f);
    const auto it = std::find(dirs.begin(), dirs.end(), dir);
    if (it == dirs.end()) throw std::runtime_error("fixture: no directory for " + f);
    FileItem item;
    item.parent_dir = static_cast<std::uint32_t>(it - dirs.begin());
    // Read before intern, because the current id count is where this path's ids will begin; with 3
    // ids stored, its first chunk is id 3.
    item.path.chunk_offset = static_cast<std::uint32_t>(store.id_count());
    store.intern(f);
    item.path.len = static_cast<std::uint16_t>(f.size());
    item.path.name_start = static_cast<std::uint16_t>(dir.size());
    file_items.push_back(std::move(item));
  }
  // The counts are taken while the vectors still hold their items, since both are moved away
  // below.
  sync->base_dir_count = sync->live_dir_count = dir_items.size();
  sync->sorted_file_count = sync->live_file_count = file_items.size();
  // The default of the largest size_t is clamped to the file count, leaving the second run empty.
  // With 5 files and base_files 3, files 0 to 2 form the first run.
  sync->base_file_count = std::min(base_files, file_items.size());
  sync->files = StableBuf<FileItem>::from_vec(std::move(file_items));
  sync->dirs = StableBuf<DirItem>::from_vec(std::move(dir_items));
  // The store is frozen here, so paths appended later go to the overflow store and carry a flag
  // saying so.
  sync->path_store = std::make_shared<const ChunkedPathStore>(std::move(store).finish());
  return sync;
}

inline std::uint32_t append_dir(FileSync& sync, const std::string& path) {
  std::vector<DirItem> one;
  path_utils::push_dir_path(one, sync.overflow(), path);
  one[0].flags.store(dir_flags::kOverflow);
  // The length before the push is the index the new item gets, and callers can pass it to
  // append_file as parent_dir.
  const auto pos = static_cast<std::uint32_t>(sync.dirs->len());
  if (!sync.dirs->push(std::move(one[0]))) throw std::runtime_error("fixture: dir buffer full");
  ++sync.live_dir_count;
  return pos;
}

inline std::uint32_t append_file(FileSync& sync, const std::string& path, std::uint32_t parent_dir) {
  FileItem item;
  // Not checked against the path, so the caller must pass the position of the directory that the
  // path names.
  item.parent_dir = parent_dir;
  // The offset counts ids in the overflow store and means nothing in the frozen one; the kOverflow
  // flag tells readers which store to use.
  item.path.chunk_offset = static_cast<std::uint32_t>(sync.overflow().id_count());
  sync.overflow().intern(path);
  item.path.len = static_cast<std::uint16_t>(path.size());
  item.path.name_start = static_cast<std::uint16_t>(dir_of(path).size());
  item.flags.store(file_flags::kOverflow);
  const auto pos = static_cast<std::uint32_t>(sync.files->len());
  if (!sync.files->push(std::move(item))) throw std::runtime_error("fixture: file buffer full");
  ++sync.live_file_count;
  return pos;
}

inline void mark_deleted(FileSync& sync, std::size_t file) {
  // Setting one bit keeps the overflow and language bits, and the item stays in place so other
  // positions do not shift. Call this once per file, as each call lowers the live count.
  sync.files->get_mut(file).flags.fetch_or(file_flags::kDeleted);
  --sync.live_file_count;
}

}  // namespace quarn_search::testing
