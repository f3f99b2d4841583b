// Content searches of every mode while the writer commits rescans (new snapshots, new content indexes and
// overlays) and tombstones files, an abort flag raised from another thread mid-search, and the read-ahead's
// hand-out waiting for a slow file. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <optional>
#include <thread>

#include "quarn/core/grep/driver/paging.h"
#include "quarn/core/grep/driver/tests/grep_tree.h"

namespace quarn_search {
namespace {

using testing::GrepTree;
using testing::unlimited;

std::map<std::string, std::string> tree() {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 400; ++i)
    files[fmt::format("d{}/f{}.txt", i % 10, i)] = i % 3 == 0 ? "alpha needle beta\nmore\n" : "alpha only\n";
  return files;
}

TEST(GrepConcurrency, SearchesWhileTheWriterCommitsRescans) {
  GrepTree t(tree());
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> searches{0};
  std::vector<std::thread> readers;
  const GrepMode modes[] = {GrepMode::PlainText, GrepMode::Regex, GrepMode::Fuzzy};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      GrepSearchOptions o = unlimited(modes[r]);
      o.page_size = 20;
      while (!stop.load(std::memory_order_relaxed)) {
        const auto page = r == 2 && searches.load() % 2 ? t.multi({"needle", "beta"}, "", o) : t.grep("needle", o);
        // Tombstoned files drop out, but every reported line holds the text.
        if (o.mode != GrepMode::Fuzzy) {
          for (const GrepMatch& m : page.matches) EXPECT_NE(m.line_content.find("needle"), std::string::npos);
        }
        searches.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(t.shared().trigger_full_rescan_async());
    t.jobs().wait_post_scans(2 + round);
    testing::flush_writer(t.shared());
    auto guard = t.shared().inner()->picker.write();
    ASSERT_TRUE(guard);
    guard->tombstone_file(static_cast<std::size_t>(round * 3));
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_GT(searches.load(), 0u);
}

TEST(GrepConcurrency, AbortRaisedMidSearchEndsWithAResumablePrefix) {
  GrepTree t(tree());
  for (int k = 0; k < 5; ++k) {
    GrepSearchOptions o = unlimited(k % 2 ? GrepMode::Regex : GrepMode::PlainText);
    o.abort = std::make_shared<std::atomic<bool>>(false);
    std::thread raiser([flag = o.abort] { flag->store(true); });
    const auto first = t.grep("needle", o);
    raiser.join();
    o.abort->store(false);
    std::vector<std::string> joined = first.files;
    if (first.counts.next_file_offset != 0) {
      o.file_offset = first.counts.next_file_offset;
      const auto rest = t.grep("needle", o);
      joined.insert(joined.end(), rest.files.begin(), rest.files.end());
    }
    EXPECT_EQ(joined, t.grep("needle", unlimited(o.mode)).files);
  }
}

// Fuzzy batches lease their slot matchers from the call and hand them back after each batch: searches
// over many batches, from two threads at once, find exactly the files the plain search finds.
TEST(GrepConcurrency, FuzzyBatchesShareTheirSlotMatchersAcrossBatches) {
  GrepTree t(tree());
  const std::vector<std::string> plain = t.grep("needle", unlimited()).files;
  ASSERT_EQ(plain.size(), 134u);
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r)
    readers.emplace_back([&] {
      for (int k = 0; k < 3; ++k) EXPECT_EQ(t.grep("needle", unlimited(GrepMode::Fuzzy)).files, plain);
    });
  for (auto& r : readers) r.join();
}

// A worker held back by the window or by the estimate waits for the slow file, and is let go by it.
TEST(GrepConcurrency, ReadAheadWaitsForTheSlowFile) {
  using grep::driver::InOrderFill;
  {  // Nothing is handed out a window or more past the first unfinished candidate: a worker asking for it
     // waits until that candidate finishes; with nothing in flight it gets nothing.
    InOrderFill fill(0, 3 * InOrderFill::kWindow, InOrderFill::kWindow * 10);
    EXPECT_EQ(fill.take(), 0u);  // held by a slow worker
    for (std::size_t g = 1; g < InOrderFill::kWindow; ++g) {
      ASSERT_EQ(fill.take(), g);
      fill.finish(g, 0);
    }
    std::optional<std::size_t> waited;
    std::thread other([&] { waited = fill.take(); });
    fill.finish(0, 0);
    other.join();
    EXPECT_EQ(waited, InOrderFill::kWindow);
    fill.finish(InOrderFill::kWindow, 0);
    EXPECT_EQ(fill.take(), InOrderFill::kWindow + 1);
  }
  {  // The estimate: with one match in four files a page of 16 needs about 64; while the first file is slow,
     // the other worker reads no further than 5/4 of that plus 32 past the start (the ratio seen after 32
     // files or more is at most 4 + 3/8 files a match: 5/4 x 16 x 4.375 + 32 = 119.5).
    InOrderFill fill(0, 1000, 16);
    EXPECT_EQ(fill.take(), 0u);  // held by a slow worker
    std::thread other([&] {
      while (const auto g = fill.take()) fill.finish(*g, *g % 4 == 0 ? 1 : 0);
    });
    fill.finish(0, 0);
    other.join();
    EXPECT_TRUE(fill.full());
    EXPECT_LE(fill.taken_end(), 120u);
  }
}

}  // namespace
}  // namespace quarn_search
