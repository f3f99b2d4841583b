#include "quarn/core/bigram/content_indexer.h"

#include <algorithm>
#include <atomic>
#include <vector>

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
  ThreadPool& pool = parallelism::indexing_pool();
  const std::size_t n = files.size();
  // The files left to check are those the content index does not read, among them text past its 2 MiB
  // (read here up to 10 MiB). When few of them need reading, as after a build, each is a job of its own,
  // the largest first, so that the multi-megabyte ones do not all land in one run.
  std::vector<std::uint32_t> to_read;
  for (std::size_t i = 0; i < n && to_read.size() <= pool.thread_count() * 64; ++i) {
    if (files[i].size >= 1 && files[i].size <= kSniffLimit && !files[i].is_binary())
      to_read.push_back(static_cast<std::uint32_t>(i));
  }
  if (to_read.size() <= pool.thread_count() * 64) {
    if (to_read.empty()) return;
    std::stable_sort(to_read.begin(), to_read.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return files[a].size > files[b].size; });
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < to_read.size();)
        check(to_read[k], to_read[k] + 1);
    };
    pool.scope([&](ThreadPool::Scope& all) {
      for (std::size_t w = 1; w < std::min(pool.thread_count(), to_read.size()); ++w) all.spawn(work);
      work();
    });
    return;
  }
  // Otherwise runs of the range side by side, each reading the cancel flag when it starts and every 256
  // files.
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
