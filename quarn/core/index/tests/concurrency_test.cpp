// Readers and the index writer at once: appends published while searches read (run under TSan in CI's
// thread-sanitizer job as well).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "quarn/core/index/scope.h"
#include "index_fixture.h"

using namespace quarn_search;
using namespace quarn_search::testing;

// Both checked fields are computed from the item's position, so a reader notices an item that is
// half written or in the wrong slot.
TEST(Concurrency, ReadersSeeOnlyCompletePublishedItems) {
  auto buf = StableBuf<FileItem>::from_vec({});
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<std::size_t> checked{0};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load(std::memory_order_acquire)) {
        // The length is read once here, so the loop stays within items already published, however
        // many are appended meanwhile.
        const auto items = buf->items();
        for (std::size_t i = 0; i < items.size(); ++i) {
          // A failed ASSERT leaves only this reader's lambda; the writer and the other readers
          // carry on.
          ASSERT_EQ(items[i].size, i * 3);
          ASSERT_EQ(items[i].parent_dir, static_cast<std::uint32_t>(i));
        }
        checked.fetch_add(items.size(), std::memory_order_relaxed);
      }
    });
  }
  const FileItem* first = nullptr;
  // An empty start leaves just the headroom as capacity, so exactly this many pushes must succeed.
  for (std::size_t i = 0; i < kStableBufHeadroom; ++i) {
    FileItem f;
    f.size = i * 3;
    f.parent_dir = static_cast<std::uint32_t>(i);
    ASSERT_TRUE(buf->push(std::move(f)));
    if (i == 0) first = &buf->get(0);
    // Marking deletions while readers run is an atomic flag change.
    buf->get_mut(i / 2).flags.fetch_or(file_flags::kDeleted);
  }
  done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();
  EXPECT_EQ(&buf->get(0), first);  // storage never moved
}

TEST(Concurrency, ScopeResolutionFromManyThreads) {
  std::vector<std::string> dirs = {""};
  std::vector<std::string> files;
  for (char c = 'a'; c <= 'p'; ++c) {
    dirs.push_back(std::string(1, c) + "/");
  }
  // Starts at 1 so that the base directory gets no files; each of the 16 others gets 50.
  for (std::size_t d = 1; d < dirs.size(); ++d)
    for (int k = 0; k < 50; ++k) files.push_back(dirs[d] + "f" + std::to_string(k));
  auto sync = build_sync(dirs, files);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        // 7 and 16 share no factor, so each thread passes through all 16 prefixes. That is more
        // than the cache holds, so entries are evicted while other threads use them. Round 3 of
        // thread 1 gives 22 % 16 = 6, the prefix "g/".
        const std::string prefix(1, static_cast<char>('a' + (round * 7 + t) % 16));
        auto r = file_picker::resolve_scope(*sync, prefix + "/");
        if (file_picker::count_in_scope(*r, sync->files->items()) != 50) wrong.fetch_add(1);
        const auto& table = r->base->file_table(*r, sync->files->items(), sync->main_view());
        if (table.entries.size() != 50) wrong.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // The cache is read without its mutex, which is fine only after the joins.
  EXPECT_LE(sync->scope_cache.entries.size(), scope::kScopeCacheEntries);
}
