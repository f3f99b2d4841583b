// The bigram content index as the picker's post-scan job and index writer see it.
//
// `install_content_indexer()` makes the bigram index the process's content indexer
// (`set_content_indexer`): after each scan with content indexing on, the post-scan job builds a
// `BigramFilter` over the snapshot's text files, and the writer installs it (as a `BigramContentIndex`) and
// a `BigramOverlay` sized for the snapshot. Binary checks of the other files use the grep engine's sniffing.
// Content search reaches both through `bigram_filter_of` and `bigram_overlay_of`.
//
// Thread safety: as `ContentIndexer` (content_hooks.h).
#pragma once

#include <memory>

#include "quarn/core/bigram/bigram_filter.h"
#include "quarn/core/bigram/bigram_query.h"
#include "quarn/core/picker/content_hooks.h"

namespace quarn_search::bigram {

class BigramContentIndex final : public ContentIndex {
 public:
  explicit BigramContentIndex(BigramFilter f) : filter(std::move(f)) {}
  const BigramFilter* bigram_filter() const override { return &filter; }
  const BigramFilter filter;
};

class BigramContentIndexer final : public ContentIndexer {
 public:
  explicit BigramContentIndexer(BuildOptions options = {}) : options_(options) {}
  std::unique_ptr<ContentIndex> build(const PostScanSnapshot& snapshot, std::size_t text_files,
                                      ThreadPool& pool) override;
  void release_thread_buffers() override { clear_thread_scratch(); }
  void mark_binary_files(const PostScanSnapshot& snapshot, std::size_t begin, std::size_t end,
                         const KnownTextSet& known_text, const std::atomic<bool>& cancel) override;
  std::shared_ptr<ContentOverlay> new_overlay(std::size_t file_count) override;

 private:
  BuildOptions options_;
};

void install_content_indexer();

// The filter and overlay held by a picker's snapshot (null when absent).
const BigramFilter* bigram_filter_of(const std::shared_ptr<const ContentIndex>& index);
const BigramOverlay* bigram_overlay_of(const std::shared_ptr<ContentOverlay>& overlay);

}  // namespace quarn_search::bigram
