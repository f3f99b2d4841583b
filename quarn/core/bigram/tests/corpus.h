// A scratch tree with index entries over its files, and a pool, for the bigram index tests.
#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

// Checks `filter` (main and skip index) against a byte-by-byte reading of `contents` (file i's bytes at
// id i): each kept column lists exactly the files holding its pair, and a pair without a column is in no
// file, in nearly every file, or (skip index) in too few; at least `min_kept_main` main columns are kept.
inline void expect_columns_match_reading(const BigramFilter& filter, const std::vector<std::string>& contents,
                                         std::size_t min_kept_main) {
  for (const bool skip : {false, true}) {
    const BigramFilter& index = skip ? *filter.skip_index() : filter;
    std::vector<std::vector<std::size_t>> want(kBigramIds);
    for (std::size_t file = 0; file < contents.size(); ++file) {
      std::vector<bool> seen(kBigramIds);
      const std::string& t = contents[file];
      const std::size_t gap = skip ? 2 : 1;
      for (std::size_t i = 0; i + gap < t.size(); ++i) {
        const auto a = normalise(static_cast<std::uint8_t>(t[i])), b = normalise(static_cast<std::uint8_t>(t[i + gap]));
        if (a && b && !seen[bigram_id(a, b)]) {
          seen[bigram_id(a, b)] = true;
          want[bigram_id(a, b)].push_back(file);
        }
      }
    }
    std::size_t kept = 0;
    for (std::size_t id = 0; id < kBigramIds; ++id) {
      const auto n = want[id].size();
      if (index.lookup(static_cast<std::uint16_t>(id)) == kNoColumn) {
        EXPECT_TRUE(n == 0 || n * 10 >= contents.size() * 9 || (skip && n * 100 < contents.size() * kSkipMinPercent))
            << "id " << id << " in " << n << " files has no column";
        continue;
      }
      ++kept;
      std::vector<std::size_t> got;
      const auto bits = index.column_files(static_cast<std::uint16_t>(id));
      for (std::size_t w = 0; w < bits.size(); ++w)
        for (std::uint64_t b = bits[w]; b; b &= b - 1) got.push_back(w * 64 + static_cast<std::size_t>(std::countr_zero(b)));
      EXPECT_EQ(got, want[id]) << "id " << id << (skip ? " (skip)" : "");
    }
    EXPECT_GT(kept, skip ? 10u : min_kept_main) << (skip ? "skip" : "main");
  }
}

}  // namespace quarn_search::bigram::testing
