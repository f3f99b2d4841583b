#include "quarn/core/bigram/content_indexer.h"

#include "quarn/core/grep/binary_sniff.h"
#include "quarn/core/pool/parallelism.h"

namespace quarn_search::bigram {

std::unique_ptr<ContentIndex> BigramContentIndexer::build(const PostScanSnapshot& snapshot, std::size_t text_files,
                                                          ThreadPool& pool) {
  if (!snapshot.files() || !snapshot.path_store()) return nullptr;
  std::span<FileItem> files = snapshot.files()->items_mut().first(std::min(text_files, snapshot.file_count()));
  auto filter = build_bigram_index(files, snapshot.base_path(), snapshot.path_store()->view(), pool, options_);
  if (!filter) return nullptr;
  return std::make_unique<BigramContentIndex>(std::move(*filter));
}

void BigramContentIndexer::mark_binary_files(const PostScanSnapshot& snapshot, std::size_t begin, std::size_t end,
                                             const KnownTextSet& known_text, const std::atomic<bool>& cancel) {
  if (!snapshot.files() || !snapshot.path_store()) return;
  end = std::min(end, snapshot.file_count());
  if (begin >= end) return;
  std::span<FileItem> files = snapshot.files()->items_mut().subspan(begin, end - begin);
  auto check = [&](std::size_t from, std::size_t to) {
    quarn_search::mark_binary_files(files.subspan(from, to - from), begin + from, known_text,
                                    snapshot.path_store()->view(), snapshot.base_path(), cancel);
  };
  // The files left to check are those the content index does not read, among them text past its 2 MiB
  // (read here up to 10 MiB): runs of them are checked side by side on the indexing pool. Each run reads
  // the cancel flag when it starts and every 256 files.
  ThreadPool& pool = parallelism::indexing_pool();
  const std::size_t n = files.size();
  const std::size_t runs = std::min(n, pool.thread_count() * 4);
  if (runs <= 1) return check(0, n);
  pool.parallel_for(runs, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t r = first; r < last; ++r) check(n * r / runs, n * (r + 1) / runs);
  });
}

std::shared_ptr<ContentOverlay> BigramContentIndexer::new_overlay(std::size_t file_count) {
  return std::make_shared<BigramOverlay>(file_count);
}

void install_content_indexer() { set_content_indexer(std::make_shared<BigramContentIndexer>()); }

const BigramFilter* bigram_filter_of(const std::shared_ptr<const ContentIndex>& index) {
  return index ? index->bigram_filter() : nullptr;
}

const BigramOverlay* bigram_overlay_of(const std::shared_ptr<ContentOverlay>& overlay) {
  return overlay ? &overlay->bigram_overlay() : nullptr;
}

}  // namespace quarn_search::bigram
