/*
 * Builds small in-memory corpora and checks which files RankedFiles keeps and in what order. Each
 * test adds files through the fixture, changes the shared options where it needs to, then ranks
 * and compares corpus positions rather than paths. A file's position is the order in which it was
 * added, so expected lists can be read straight off the add calls. Options persist within one
 * test, so later rankings there also see earlier changes.
 */
#include "quarn/core/bigram/ranked_files.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarn/core/bigram/bigram_query.h"
#include "quarn/core/bigram/tests/corpus.h"

namespace quarn_search::bigram {
namespace {

using testing::Corpus;

class Ranking : public ::testing::Test {
 protected:
  // Returns a reference so a test can set further fields or flags on the entry. With the defaults,
  // files tie on time and frecency and therefore rank in the order they were added.
  FileItem& add(const std::string& path, std::uint64_t size = 10, std::uint64_t modified = 100) {
    FileItem& f = corpus.add_entry(path, size);
    f.modified = modified;
    f.flags.fetch_or(static_cast<std::uint8_t>(1u << file_flags::kLanguageShift));  // a language kind
    return f;
  }
  // SIZE_MAX stands for "the index covers every file", since the corpus size is not known where
  // the default argument is written.
  RankedFiles rank(const Bitset* bits = nullptr, std::size_t covered = SIZE_MAX,
                   std::span<const Constraint> constraints = {}) {
    std::span<const FileItem> files = corpus.files();
    return RankedFiles::make({files, files.size(), constraints, nullptr, bits,
                              covered == SIZE_MAX ? files.size() : covered, &options,
                              PathStores{corpus.store(), {}}, &testing::test_pool()});
  }
  // Reads the whole page through batch, so files before the page start are left out, and maps each
  // pointer back to its index in the corpus.
  std::vector<std::size_t> positions(RankedFiles& r) {
    std::vector<std::size_t> out;
    for (const FileItem* f : r.batch(0, r.count())) out.push_back(r.position(f));
    return out;
  }
  Corpus corpus;
  GrepSearchOptions options = [] {
    GrepSearchOptions o;
    o.max_file_size = 1000;
    o.page_size = 50;
    return o;
  }();
};

// Positions run from 0 (empty) to 6 (plain). Size 0 and size 1001 fall outside the limits while
// exactly 1000 stays, which leaves 1, 5 and 6.
TEST_F(Ranking, KindAndSizeFilters) {
  corpus.reserve(8);
  add("empty", 0);
  add("at_limit", 1000);
  add("over_limit", 1001);
  add("binary").flags.fetch_or(file_flags::kBinary);
  add("deleted").flags.fetch_or(file_flags::kDeleted);
  // Overwrites the whole flag byte, which also clears the language bit that add sets. Position 5
  // thus passes the plain ranking but drops out in definition mode.
  add("no_language").flags.store(0);
  add("plain");
  auto r = rank();
  EXPECT_EQ(positions(r), (std::vector<std::size_t>{1, 5, 6}));
  options.definition_mode = 2;
  auto d = rank();
  EXPECT_EQ(positions(d), (std::vector<std::size_t>{1, 6}));
  // Set bits do not bring back binary or deleted files.
  Bitset all{~std::uint64_t{0}};
  auto b = rank(&all);
  EXPECT_EQ(b.total(), 2u);
}

// Frecency sums are a 5, b 0, c 5, d 0 and e -3. Modification times 60 and 50 put c before a; b
// and d tie on both keys and keep their positions. With frecency excluded the times alone decide:
// 70, 70, 60, 50, 10.
TEST_F(Ranking, FrecencyThenModifiedThenPosition) {
  corpus.reserve(5);
  add("a", 10, 50).access_frecency = 5;
  add("b", 10, 70);                                // sum 0
  add("c", 10, 60).modification_frecency = 5;      // ties with a on the sum, newer
  add("d", 10, 70);                                // ties with b: position order
  add("e", 10, 10).access_frecency = -3;
  auto r = rank();
  EXPECT_EQ(positions(r), (std::vector<std::size_t>{2, 0, 1, 3, 4}));
  options.exclude_frecency = true;
  auto m = rank();
  EXPECT_EQ(positions(m), (std::vector<std::size_t>{1, 3, 2, 0, 4}));
}

TEST_F(Ranking, BitsCoverOnlyTheCoveredPositions) {
  corpus.reserve(200);
  for (int i = 0; i < 200; ++i) add(fmt::format("f{}", i));
  Bitset bits(2, 0);
  bits[0] = (1u << 3) | (1u << 7);
  // Bit p lives in word p / 64 at offset p % 64, so position 70 is bit 6 of the second word.
  bits[1] = std::uint64_t{1} << (70 - 64);
  // The index covered 100 files: the files from 100 on (past the indexing limit, or added since) are
  // candidates whatever the bits say.
  auto r = rank(&bits, 100);
  EXPECT_EQ(r.total(), 3u + 100u);
  auto pos = positions(r);
  std::sort(pos.begin(), pos.end());
  EXPECT_EQ(pos[0], 3u);
  EXPECT_EQ(pos[1], 7u);
  EXPECT_EQ(pos[2], 70u);
  EXPECT_EQ(pos[3], 100u);
  // An overlay over more files than the filter covers does not hide the files in between.
  BigramFilter filter;  // covers no file
  // The smaller coverage wins: the filter's 0 against the overlay's 200 gives 0, so the three set
  // bits exclude nothing.
  BigramOverlay overlay(200);
  auto c = rank(&bits, covered_count(&filter, &overlay, 200));
  EXPECT_EQ(c.total(), 200u);
}

// Times fall from 100 to 91, so rank and position are the same number and offset 4 must start at
// position 4. Batch indexes count from the page start, not from the first ranked file. An offset
// of 20 is clamped to the total of 10 and leaves an empty page.
TEST_F(Ranking, OffsetStartsThePage) {
  corpus.reserve(10);
  for (int i = 0; i < 10; ++i) add(fmt::format("f{}", i), 10, static_cast<std::uint64_t>(100 - i));
  options.file_offset = 4;
  auto r = rank();
  EXPECT_EQ(r.start(), 4u);
  EXPECT_EQ(r.count(), 6u);
  EXPECT_EQ(r.position(r.batch(0, 1)[0]), 4u);
  options.file_offset = 20;
  auto past = rank();
  EXPECT_EQ(past.start(), 10u);
  EXPECT_EQ(past.count(), 0u);
}

TEST_F(Ranking, LargeListsAreSortedLazily) {
  corpus.reserve(100000);
  // A fixed seed keeps the data the same on each run. There are at most 50 * 1000 key pairs for
  // 100000 files, so ties are certain and the position rule is exercised too.
  std::mt19937 rng(7);
  for (int i = 0; i < 100000; ++i) {
    FileItem& f = add(fmt::format("f{}", i), 10, rng() % 1000);
    f.access_frecency = static_cast<std::int16_t>(rng() % 50);
  }
  auto r = rank();
  EXPECT_EQ(r.total(), 100000u);
  EXPECT_EQ(r.sorted_upto(), kFirstSortedWindow);
  // The expected order: a full sort of the same files.
  std::vector<const FileItem*> all;
  for (const FileItem& f : corpus.files()) all.push_back(&f);
  std::sort(all.begin(), all.end(), [](const FileItem* a, const FileItem* b) {
    const int fa = a->access_frecency + a->modification_frecency, fb = b->access_frecency + b->modification_frecency;
    if (fa != fb) return fa > fb;
    if (a->modified != b->modified) return a->modified > b->modified;
    // The pointers go into one contiguous span, so the lower address is the lower position.
    return a < b;
  });
  auto first = r.batch(0, 50);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), all.begin()));
  EXPECT_EQ(r.sorted_upto(), kFirstSortedWindow);
  // This range reaches past the sorted window, which makes the list sort all the rest and not just
  // up to 9000.
  auto later = r.batch(8000, 9000);
  EXPECT_EQ(r.sorted_upto(), 100000u);
  EXPECT_TRUE(std::equal(later.begin(), later.end(), all.begin() + 8000));
  auto whole = r.batch(0, r.count());
  EXPECT_TRUE(std::equal(whole.begin(), whole.end(), all.begin()));
  // A page larger than the first window widens it; one larger than 8192 sorts everything at once.
  options.page_size = 3000;
  auto wide = rank();
  EXPECT_EQ(wide.sorted_upto(), 3000u);
  auto wide_first = wide.batch(0, 3000);
  EXPECT_TRUE(std::equal(wide_first.begin(), wide_first.end(), all.begin()));
  options.page_size = 10000;
  EXPECT_EQ(rank().sorted_upto(), 100000u);
}

TEST_F(Ranking, ConstraintsAndTheFilePathRerun) {
  corpus.reserve(4);
  add("src/a.rs");
  add("src/b.py");
  add("lib/c.rs");
  add("lib/d.txt");
  std::vector<Constraint> rs{Constraint{Constraint::Extension{"rs"}}};
  auto r = rank(nullptr, SIZE_MAX, rs);
  EXPECT_EQ(positions(r), (std::vector<std::size_t>{0, 2}));
  // A file path matching nothing: ranked again without it, and marked.
  std::vector<Constraint> missing{Constraint{Constraint::Extension{"rs"}}, Constraint{Constraint::FilePath{"zz.rs"}}};
  std::span<const FileItem> files = corpus.files();
  RankInputs in{files, files.size(), missing, nullptr, nullptr, files.size(), &options,
                PathStores{corpus.store(), {}}, &testing::test_pool()};
  auto again = rank_candidates(in);
  EXPECT_TRUE(again.broadened());
  EXPECT_EQ(again.total(), 2u);
  // The inputs hold a pointer to options, so the same struct sees this change. In definition mode
  // the empty result stands and no second ranking is made.
  options.definition_mode = 2;
  auto kept = rank_candidates(in);
  EXPECT_FALSE(kept.broadened());
  EXPECT_EQ(kept.total(), 0u);
}

}  // namespace
}  // namespace quarn_search::bigram
