// Batch sizes, page assembly and the resume arithmetic, as plain values.
#include "quarn/core/grep/driver/paging.h"

#include <gtest/gtest.h>

namespace quarn_search::grep::driver {
namespace {

std::vector<std::size_t> sizes(BatchSizer s, const std::vector<bool>& found) {
  std::vector<std::size_t> out;
  for (bool f : found) out.push_back(s.next(f));
  return out;
}

TEST(GrepPaging, BatchSizes) {
  // P = 2. Large-batch mode (100 files, 80 candidates): doubling up to max(1024P, 8192) = 8192.
  BatchSizer large(BatchSizer::Kind::Lines, 2, 100, 80);
  EXPECT_FALSE(large.small_batches());
  EXPECT_EQ(large.largest(), 8192u);
  EXPECT_EQ(sizes(large, {false, true, false, false}), (std::vector<std::size_t>{8, 16, 32, 64}));

  // Small-batch mode (1000 files, 400 candidates): capped at 32P = 64, back to 4P after a batch with files.
  BatchSizer small(BatchSizer::Kind::Lines, 2, 1000, 400);
  EXPECT_TRUE(small.small_batches());
  EXPECT_EQ(sizes(small, {false, false, false, false, false, true, false}),
            (std::vector<std::size_t>{8, 16, 32, 64, 64, 8, 16}));
  // Exactly half is not small; no files in scope never is.
  EXPECT_FALSE(BatchSizer(BatchSizer::Kind::Lines, 2, 800, 400).small_batches());
  EXPECT_FALSE(BatchSizer(BatchSizer::Kind::Lines, 2, 0, 0).small_batches());

  // Fuzzy: 4P every time in small-batch mode, doubling otherwise; found files never shrink a batch.
  EXPECT_EQ(sizes(BatchSizer(BatchSizer::Kind::Fuzzy, 2, 1000, 400), {false, true, false}),
            (std::vector<std::size_t>{8, 8, 8}));
  EXPECT_EQ(sizes(BatchSizer(BatchSizer::Kind::Fuzzy, 2, 100, 80), {false, true, true}),
            (std::vector<std::size_t>{8, 16, 32}));
  // Many threads: the large cap is 1024P.
  EXPECT_EQ(BatchSizer(BatchSizer::Kind::Lines, 16, 10, 10).largest(), 16384u);
}

FileEntry entry(std::size_t pos, std::size_t matches) {
  static FileItem files[64];
  FileEntry e{pos, &files[pos], {}};
  for (std::size_t i = 0; i < matches; ++i) {
    GrepMatch m;
    m.line_number = i + 1;
    m.line_content = "  x";
    e.matches.push_back(m);
  }
  return e;
}

TEST(GrepPaging, PageDropsEntriesAtTheStopAndStopsWhenFull) {
  PageBuilder page(4, true);
  std::vector<FileEntry> batch{entry(0, 1), entry(2, 2), entry(5, 1), entry(6, 3)};
  page.add(batch, 5);  // position 5 and later are past the stop
  EXPECT_EQ(page.file_count(), 2u);
  EXPECT_EQ(page.match_count(), 3u);
  EXPECT_FALSE(page.full());
  std::vector<FileEntry> more{entry(7, 2), entry(8, 1)};
  page.add(more, kNoStop);
  EXPECT_TRUE(page.full());  // the file at 7 carries the page over its size; 8 is dropped
  EXPECT_EQ(page.match_count(), 5u);
  EXPECT_EQ(page.last_position(), 7u);
  const GrepResult& r = page.result();
  ASSERT_EQ(r.files.size(), 3u);
  EXPECT_EQ(r.matches[0].index, 0u);
  EXPECT_EQ(r.matches[2].index, 1u);
  EXPECT_EQ(r.matches[4].index, 2u);
  EXPECT_EQ(r.matches[0].line_content, "x");  // trimmed
}

TEST(GrepPaging, ConsumedAndNextOffset) {
  auto page_with = [](std::vector<FileEntry> entries, std::size_t size, std::size_t stop) {
    PageBuilder p(size, false);
    p.add(entries, stop);
    return p;
  };
  const std::size_t c = 20;
  {  // Nothing matched, nothing stopped: everything consumed, no next page.
    PageBuilder p = page_with({}, 10, kNoStop);
    EXPECT_EQ(line_consumed(8, kNoStop, p, c), c);
    EXPECT_EQ(fuzzy_consumed(kNoStop, p, c), c);
    EXPECT_EQ(next_offset(5, c, false, false, c), 0u);
  }
  {  // The page filled at position 3 of a batch that ended at 8.
    PageBuilder p = page_with({entry(1, 1), entry(3, 1), entry(6, 1)}, 2, kNoStop);
    EXPECT_EQ(line_consumed(8, kNoStop, p, c), 4u);
    EXPECT_EQ(fuzzy_consumed(kNoStop, p, c), 4u);
    EXPECT_EQ(next_offset(5, 4, false, true, c), 9u);
  }
  {  // A stop at 6 with matches before it.
    PageBuilder p = page_with({entry(1, 1), entry(7, 1)}, 10, 6);
    EXPECT_EQ(line_consumed(16, 6, p, c), 6u);
    EXPECT_EQ(fuzzy_consumed(6, p, c), 6u);
    EXPECT_EQ(next_offset(0, 6, true, false, c), 6u);
  }
  {  // A stop past the candidates (fuzzy takes min(C, stop)); a fill at the last candidate gives no next page.
    PageBuilder p = page_with({entry(19, 1)}, 1, kNoStop);
    EXPECT_EQ(fuzzy_consumed(kNoStop, p, c), 20u);
    EXPECT_EQ(next_offset(0, 20, false, true, c), 0u);
    PageBuilder none = page_with({}, 1, kNoStop);
    EXPECT_EQ(fuzzy_consumed(25, none, c), 20u);
  }
  {  // Fuzzy without a stop: the position after the last file taken, yet no next page (not stopped early).
    PageBuilder p = page_with({entry(2, 1), entry(9, 1)}, 10, kNoStop);
    EXPECT_EQ(fuzzy_consumed(kNoStop, p, c), 10u);
    EXPECT_EQ(next_offset(0, 10, false, false, c), 0u);
  }
}

TEST(GrepPaging, InOrderFillStopsHandingOutOnceThePrefixFillsThePage) {
  {  // Out of order: 2 (two matches) finishes before 0 and 1; the page of 3 fills only when 1 finishes.
    InOrderFill fill(0, 100, 3);
    EXPECT_EQ(fill.take(), 0u);
    EXPECT_EQ(fill.take(), 1u);
    EXPECT_EQ(fill.take(), 2u);
    fill.finish(2, 2);
    fill.finish(0, 0);
    EXPECT_FALSE(fill.full());
    EXPECT_EQ(fill.take(), 3u);  // still handed out: the prefix holds nothing yet
    fill.finish(1, 1);
    EXPECT_TRUE(fill.full());
    EXPECT_EQ(fill.take(), std::nullopt);
    EXPECT_EQ(fill.taken_end(), 4u);
  }
  {  // Starting past 0; the end of the range; a close.
    InOrderFill fill(5, 7, 10);
    EXPECT_EQ(fill.take(), 5u);
    EXPECT_EQ(fill.take(), 6u);
    EXPECT_EQ(fill.take(), std::nullopt);
    InOrderFill closed(0, 10, 1);
    closed.close();
    EXPECT_EQ(closed.take(), std::nullopt);
    EXPECT_EQ(closed.taken_end(), 0u);
  }
}

}  // namespace
}  // namespace quarn_search::grep::driver
