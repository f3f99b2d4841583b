// The content index of a picker as the index core sees it: opaque values built and read by content search,
// and the hooks through which the post-scan job builds them.
//
// Contract
// - The scan core never looks inside a `ContentIndex` or a `ContentOverlay`; it stores, replaces and
//   releases them. `ContentOverlay::forget_file` is called by the index writer (holding the picker
//   exclusively) when a file of the last scan is removed; the overlay takes its own write lock.
// - Content search reads them through `bigram_filter`/`bigram_overlay`: the content layer's types are only
//   named here (declared, never defined), so callers above reach them without guessing the concrete kind.
// - `PostScanSnapshot` is the unlocked view of a committed snapshot. At most one exists per picker: it is
//   created only by raising the picker's guard flag from false to true, and its destruction lowers the flag.
//   Its file buffer never moves, so a job reads the first `file_count` items while the writer appends.
// - `ContentIndexer` is installed once per process by the content-search layer (`set_content_indexer`).
//   Without one the post-scan job builds nothing and marks nothing: it only reports that the scan ended.
// Thread-safety: `set_content_indexer`/`content_indexer` may be called from any thread; the indexer's
// operations are called from background-pool threads, `new_overlay` from the index writer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/core/index/chunked_path_store.h"
#include "quarn/core/index/items.h"
#include "quarn/core/index/stable_buf.h"
#include "quarn/core/picker/picker_types.h"
#include "quarn/core/pool/thread_pool.h"

namespace quarn_search::bigram {
class BigramFilter;
class BigramOverlay;
}  // namespace quarn_search::bigram

namespace quarn_search {

// The bigram content index of one scan.
class ContentIndex {
 public:
  virtual ~ContentIndex() = default;
  // The filter content search narrows candidates with; null for an index that has none.
  virtual const bigram::BigramFilter* bigram_filter() const = 0;
};

// Changes to files of the last scan since its content index was built.
class ContentOverlay {
 public:
  virtual ~ContentOverlay() = default;
  // The number of files of the scan the overlay covers; changes at or past it are not recorded.
  virtual std::size_t base_file_count() const = 0;
  // The file's content is now `content` (changed, added, or revived after a deletion).
  virtual void record_change(std::size_t position, std::string_view content) = 0;
  // The file was deleted.
  virtual void forget_file(std::size_t position) = 0;
  // The overlay as content search merges it into the filter's candidates.
  virtual const bigram::BigramOverlay& bigram_overlay() const = 0;
};

// One bit per file position of a snapshot (bit n of word n / 64).
using KnownTextSet = std::vector<std::uint64_t>;
inline bool known_text(const KnownTextSet& set, std::size_t i) {
  return i / 64 < set.size() && ((set[i / 64] >> (i % 64)) & 1u);
}

class PostScanSnapshot {
 public:
  // Null when `guard` was already raised (another snapshot exists).
  static std::unique_ptr<PostScanSnapshot> acquire(std::shared_ptr<std::atomic<bool>> guard, std::string base_path,
                                                   std::shared_ptr<StableBuf<FileItem>> files,
                                                   std::shared_ptr<ContentCacheBudget> budget,
                                                   std::shared_ptr<const ChunkedPathStore> path_store,
                                                   std::size_t file_count, std::size_t text_file_count);
  ~PostScanSnapshot();
  PostScanSnapshot(const PostScanSnapshot&) = delete;
  PostScanSnapshot& operator=(const PostScanSnapshot&) = delete;

  const std::string& base_path() const { return base_path_; }
  const std::shared_ptr<StableBuf<FileItem>>& files() const { return files_; }
  const std::shared_ptr<ContentCacheBudget>& budget() const { return budget_; }
  const std::shared_ptr<const ChunkedPathStore>& path_store() const { return path_store_; }
  std::size_t file_count() const { return file_count_; }            // the snapshot's sorted files
  std::size_t text_file_count() const { return text_file_count_; }  // the text files at the front

 private:
  PostScanSnapshot() = default;
  std::shared_ptr<std::atomic<bool>> guard_;
  std::string base_path_;
  std::shared_ptr<StableBuf<FileItem>> files_;
  std::shared_ptr<ContentCacheBudget> budget_;
  std::shared_ptr<const ChunkedPathStore> path_store_;
  std::size_t file_count_ = 0;
  std::size_t text_file_count_ = 0;
};

class ContentIndexer {
 public:
  virtual ~ContentIndexer() = default;
  // Builds the content index over the files [0, text_files) of the snapshot on `pool`.
  virtual std::unique_ptr<ContentIndex> build(const PostScanSnapshot& snapshot, std::size_t text_files,
                                              ThreadPool& pool) = 0;
  // Releases per-thread buffers of the build on the calling thread (run on every pool thread afterwards).
  virtual void release_thread_buffers() {}
  // Sets the binary flag of the files in [begin, end) whose content is binary, skipping known text files;
  // stops early when `cancel` is raised.
  virtual void mark_binary_files(const PostScanSnapshot& snapshot, std::size_t begin, std::size_t end,
                                 const KnownTextSet& known_text, const std::atomic<bool>& cancel) = 0;
  // A fresh overlay for a content index over `file_count` files.
  virtual std::shared_ptr<ContentOverlay> new_overlay(std::size_t file_count) = 0;
};

void set_content_indexer(std::shared_ptr<ContentIndexer> indexer);
std::shared_ptr<ContentIndexer> content_indexer();

}  // namespace quarn_search
