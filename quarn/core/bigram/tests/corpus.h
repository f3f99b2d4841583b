// A scratch tree with index entries over its files, and a pool, for the bigram index tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quarn/core/bigram/bigram_filter.h"
#include "common/testing/temp_tree.h"
#include "quarn/core/index/chunked_path_store.h"
#include "quarn/core/index/items.h"
#include "quarn/core/pool/thread_pool.h"

namespace quarn_search::bigram::testing {

inline ThreadPool& test_pool() {
  static std::unique_ptr<ThreadPool> pool = [] {
    ThreadPool::Options o;
    o.threads = 3;
    o.thread_name = [](std::size_t) { return std::string("bigram-test"); };
    return std::move(ThreadPool::build(std::move(o)).value());
  }();
  return *pool;
}

class Corpus {
 public:
  // Writes `content` at `relative` and appends an entry recording its size.
  FileItem& add(const std::string& relative, const std::string& content) {
    tree_.file(relative, content);
    return add_entry(relative, content.size());
  }
  FileItem& add_entry(const std::string& relative, std::uint64_t size) {
    FileItem& f = files_.emplace_back();
    f.path.chunk_offset = static_cast<std::uint32_t>(store_.id_count());
    store_.intern(relative);
    f.path.len = static_cast<std::uint16_t>(relative.size());
    const auto slash = relative.rfind('/');
    f.path.name_start = static_cast<std::uint16_t>(slash == std::string::npos ? 0 : slash + 1);
    f.size = size;
    return f;
  }
  void rewrite(std::size_t i, const std::string& content) {
    std::string rel;
    ChunkedPathStore::write_range(ChunkedPath{files_[i].path.chunk_offset, files_[i].path.len, 0}, store_.view(), rel);
    tree_.file(rel, content);
    files_[i].size = content.size();
  }
  std::optional<BigramFilter> build(BuildOptions options = {}) {
    return build_bigram_index(files_, tree_.root().string(), store_.view(), test_pool(), options);
  }
  std::vector<FileItem>& files() { return files_; }
  PathStoreView store() const { return store_.view(); }
  const common::testing::TempTree& tree() const { return tree_; }
  void reserve(std::size_t n) { files_.reserve(n); }

 private:
  common::testing::TempTree tree_;
  ChunkedPathStore store_;
  std::vector<FileItem> files_;
};

}  // namespace quarn_search::bigram::testing
