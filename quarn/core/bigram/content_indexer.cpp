#include "quarn/core/bigram/content_indexer.h"

#include "quarn/core/grep/binary_sniff.h"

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
  quarn_search::mark_binary_files(files, begin, known_text, snapshot.path_store()->view(), snapshot.base_path(),
                                  cancel);
}

std::shared_ptr<ContentOverlay> BigramContentIndexer::new_overlay(std::size_t file_count) {
  return std::make_shared<BigramOverlay>(file_count);
}

void install_content_indexer() { set_content_indexer(std::make_shared<BigramContentIndexer>()); }

const BigramFilter* bigram_filter_of(const std::shared_ptr<const ContentIndex>& index) {
  const auto* b = dynamic_cast<const BigramContentIndex*>(index.get());
  return b ? &b->filter : nullptr;
}

BigramOverlay* bigram_overlay_of(const std::shared_ptr<ContentOverlay>& overlay) {
  return dynamic_cast<BigramOverlay*>(overlay.get());
}

}  // namespace quarn_search::bigram
