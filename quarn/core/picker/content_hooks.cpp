/*
 * Holds the process-wide content indexer behind a mutex and creates the snapshots that post-scan
 * work reads. A snapshot exists only while its guard flag is raised: acquire raises it and the
 * destructor lowers it.
 */
#include "quarn/core/picker/content_hooks.h"

#include <mutex>

namespace quarn_search {

namespace {
std::mutex g_indexer_mu;
std::shared_ptr<ContentIndexer> g_indexer;
}  // namespace

void set_content_indexer(std::shared_ptr<ContentIndexer> indexer) {
  std::lock_guard l(g_indexer_mu);
  g_indexer = std::move(indexer);
}

std::shared_ptr<ContentIndexer> content_indexer() {
  std::lock_guard l(g_indexer_mu);
  // Returns a counted reference, so the caller's indexer stays alive even if another is installed
  // meanwhile.
  return g_indexer;
}

std::unique_ptr<PostScanSnapshot> PostScanSnapshot::acquire(std::shared_ptr<std::atomic<bool>> guard,
                                                            std::string base_path,
                                                            std::shared_ptr<StableBuf<FileItem>> files,
                                                            std::shared_ptr<ContentCacheBudget> budget,
                                                            std::shared_ptr<const ChunkedPathStore> path_store,
                                                            std::size_t file_count, std::size_t text_file_count) {
  bool expected = false;
  // Test and raise are one atomic step, so of two racing callers one gets null and leaves the flag
  // alone.
  if (!guard->compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return nullptr;
  std::unique_ptr<PostScanSnapshot> s(new PostScanSnapshot);
  s->guard_ = std::move(guard);
  s->base_path_ = std::move(base_path);
  s->files_ = std::move(files);
  s->budget_ = std::move(budget);
  s->path_store_ = std::move(path_store);
  // Clamps keep text_file_count_ <= file_count_ <= buffer length: counts 10 and 9 over 8 files
  // both become 8.
  s->file_count_ = std::min(file_count, s->files_ ? s->files_->len() : 0);
  s->text_file_count_ = std::min(text_file_count, s->file_count_);
  return s;
}

PostScanSnapshot::~PostScanSnapshot() {
  if (guard_) guard_->store(false, std::memory_order_release);
}

}  // namespace quarn_search
