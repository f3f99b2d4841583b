// Index entries over files of a scratch tree, for the loading and sniffing tests.
#pragma once

#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "common/testing/temp_tree.h"
#include "quarn/core/index/chunked_path_store.h"
#include "quarn/core/index/items.h"

namespace quarn_search::testing {

// Entries with their paths interned in one store; `size` is the recorded size (the file's size when added).
class EntryList {
 public:
  FileItem& add(const std::string& relative, std::uint64_t size) {
    FileItem& item = items_.emplace_back();
    item.path.chunk_offset = static_cast<std::uint32_t>(store_.id_count());
    store_.intern(relative);
    item.path.len = static_cast<std::uint16_t>(relative.size());
    const auto slash = relative.rfind('/');
    item.path.name_start = static_cast<std::uint16_t>(slash == std::string::npos ? 0 : slash + 1);
    item.size = size;
    return item;
  }
  FileItem& add_file(const common::testing::TempTree& tree, const std::string& relative, const std::string& content) {
    tree.file(relative, content);
    return add(relative, content.size());
  }
  PathStoreView view() const { return store_.view(); }
  std::deque<FileItem>& items() { return items_; }

 private:
  ChunkedPathStore store_;
  std::deque<FileItem> items_;
};

}  // namespace quarn_search::testing
