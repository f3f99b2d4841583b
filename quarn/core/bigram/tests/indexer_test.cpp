// The bigram index behind the picker's post-scan job: a real scan builds and installs it.
#include "quarn/core/bigram/content_indexer.h"

#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <random>

#include "quarn/core/bigram/bigram_query.h"
#include "quarn/core/bigram/tests/corpus.h"
#include "quarn/core/picker/tests/picker_harness.h"

namespace quarn_search::bigram {
namespace {

TEST(ContentIndexer, ScanBuildsAndInstallsTheFilterAndAnOverlay) {
  common::testing::TempTree t;
  quarn_search::testing::isolate_git(t);
  t.file("w/a.txt", "alpha beta");
  t.file("w/b.txt", "gamma delta");
  t.file("w/c.txt", "epsilon");
  t.file("w/bin.dat", std::string("bi\0nary", 7));
  t.file("w/empty", "");
  install_content_indexer();
  auto jobs = std::make_shared<quarn_search::testing::RecordingJobs>();
  auto shared = SharedFilePicker::make(quarn_search::testing::recording_env(jobs));
  FilePickerOptions o;
  o.base_path = (t.root() / "w").string();
  o.content_indexing = true;
  ASSERT_TRUE(FilePicker::new_with_shared_state_and_ignore_options(shared, {}, o, {}));
  jobs->wait_post_scans(1);
  quarn_search::testing::flush_writer(shared);
  {
    auto guard = shared.read();
    const IndexSnapshot& sync = (*guard)->sync();
    const BigramFilter* filter = bigram_filter_of(sync.bigram);
    ASSERT_NE(filter, nullptr);
    const BigramOverlay* overlay = bigram_overlay_of(sync.overlay);
    ASSERT_NE(overlay, nullptr);
    const std::size_t files = sync.files->len();
    EXPECT_EQ(overlay->base_file_count(), files);
    EXPECT_LE(filter->file_count(), files);
    auto lock = overlay->read_lock();
    auto bits = candidates_for_literals(filter, overlay, std::vector<std::string_view>{"gamma"});
    ASSERT_TRUE(bits);
    std::size_t hits = 0;
    for (std::size_t i = 0; i < filter->file_count(); ++i) {
      if (((*bits)[i / 64] >> (i % 64)) & 1u) {
        ++hits;
        std::string name;
        ChunkedPathStore::write_range(sync.files->get(i).path, sync.main_view(), name);
        EXPECT_EQ(name, "b.txt");
      }
    }
    EXPECT_EQ(hits, 1u);
    // The binary file was marked by the job (it lies past the text files the build covers).
    for (std::size_t i = 0; i < files; ++i) {
      std::string name;
      ChunkedPathStore::write_range(sync.files->get(i).path, sync.main_view(), name);
      if (name == "bin.dat") {
        EXPECT_TRUE(sync.files->get(i).is_binary());
      }
    }
  }
  set_content_indexer(nullptr);
}

// The binary check of files the content index does not read runs in parallel runs over the range: every file
// of the range is checked against its own position in the known-text set, none outside the range, and none
// once the cancel flag is up.
TEST(ContentIndexer, BinaryCheckCoversTheRangeInRunsWithTheKnownTextSet) {
  common::testing::TempTree t;
  auto store = std::make_shared<ChunkedPathStore>();
  std::vector<FileItem> items;
  constexpr std::size_t kFiles = 100;
  for (std::size_t i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i);
    const std::string content = i % 3 == 0 ? std::string("bi\0n", 4) : std::string("text");
    t.file(name, content);
    FileItem& f = items.emplace_back();
    f.path.chunk_offset = static_cast<std::uint32_t>(store->id_count());
    store->intern(name);
    f.path.len = static_cast<std::uint16_t>(name.size());
    f.size = content.size();
  }
  KnownTextSet known(2, 0);
  known[30 / 64] |= std::uint64_t{1} << (30 % 64);
  known[99 / 64] |= std::uint64_t{1} << (99 % 64);
  for (const bool cancelled : {false, true}) {
    auto files = StableBuf<FileItem>::from_vec(items);
    auto snapshot = PostScanSnapshot::acquire(std::make_shared<std::atomic<bool>>(false), t.root().string(), files,
                                              nullptr, store, kFiles, 0);
    ASSERT_NE(snapshot, nullptr);
    std::atomic<bool> cancel{cancelled};
    BigramContentIndexer().mark_binary_files(*snapshot, 5, kFiles, known, cancel);
    for (std::size_t i = 0; i < kFiles; ++i) {
      const bool want = !cancelled && i >= 5 && i % 3 == 0 && i != 30 && i != 99;
      EXPECT_EQ(files->get(i).is_binary(), want) << "file " << i << (cancelled ? " (cancelled)" : "");
    }
  }
}

// A chunk of 256 files that holds many times the bytes of the others (a folder of large generated files) is
// indexed in pieces by several workers, and the last one to finish writes the chunk's columns. Over a tree
// where the middle chunk is such a chunk, beside chunks that are one piece, every kept column (main and skip)
// lists exactly the files a byte-by-byte reading finds, and every id without a column is one that
// compression drops.
TEST(ContentIndexer, ChunksCutIntoPiecesMatchAByteByByteReading) {
  std::mt19937 rng(11);
  auto below = [&](unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng); };
  testing::Corpus c;
  std::vector<std::string> contents;
  for (std::size_t i = 0; i < 3 * kChunkFiles - 40; ++i) {
    // Three files in four draw from 12 letters, so that many skip pairs reach the 12 % skip columns need.
    std::string letters;
    const unsigned alphabet = i % 4 ? 12 : 95;
    for (unsigned k = 0, n = 3 + below(6); k < n; ++k) letters += static_cast<char>(' ' + below(alphabet));
    // Every fourth file of the middle chunk is large: about 7 MiB there, a few hundred KiB elsewhere.
    const bool large = i / kChunkFiles == 1 && i % 4 == 0;
    std::string text(large ? 100000 + below(20000) : 20 + below(3000), ' ');
    for (char& ch : text) ch = letters[below(static_cast<unsigned>(letters.size()))];
    contents.push_back(text);
    c.add(fmt::format("d{}/f{}", i / 97, i), text);
  }
  auto f = c.build();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->indexed_files(), contents.size());
  testing::expect_columns_match_reading(*f, contents, 1000);
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Once its reads wait for the disk, the build opens the next files of a piece ahead with their reading
// started. Taken from the first file on, over text, binary, empty, missing and pre-marked binary files, it
// builds the same filter (every column, the binary marks, the indexed count) and leaves no descriptor open.
TEST(ContentIndexer, OpeningFilesAheadBuildsTheSameFilter) {
  std::mt19937 rng(5);
  auto below = [&](unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng); };
  testing::Corpus c;
  for (std::size_t i = 0; i < 2 * kChunkFiles + 77; ++i) {
    const std::string name = fmt::format("d{}/f{}", i / 50, i);
    switch (i % 11) {
      case 3: c.add_entry(name + ".missing", 40); break;
      case 5: c.add(name, ""); break;
      case 7: c.add(name, std::string("bin\0ary", 7)); break;
      case 9: c.add(name, "marked binary by its name").flags.fetch_or(file_flags::kBinary); break;
      default: {
        std::string text(2 + below(i % 4 == 0 ? 5000 : 900), ' ');
        for (char& ch : text) ch = static_cast<char>(' ' + below(i % 2 ? 20 : 95));
        c.add(name, text);
      }
    }
  }
  const std::vector<FileItem> before = c.files();
  auto plain = c.build();
  ASSERT_TRUE(plain);
  std::vector<bool> binary_plain;
  for (const FileItem& f : c.files()) binary_plain.push_back(f.is_binary());
  c.files() = before;
  const std::size_t descriptors = open_descriptors();
  BuildOptions ahead;
  ahead.open_ahead = true;
  auto opened_ahead = c.build(ahead);
  ASSERT_TRUE(opened_ahead);
  EXPECT_EQ(open_descriptors(), descriptors);
  EXPECT_EQ(opened_ahead->indexed_files(), plain->indexed_files());
  for (std::size_t i = 0; i < c.files().size(); ++i) EXPECT_EQ(c.files()[i].is_binary(), binary_plain[i]) << i;
  for (const bool skip : {false, true}) {
    const BigramFilter& a = skip ? *plain->skip_index() : *plain;
    const BigramFilter& b = skip ? *opened_ahead->skip_index() : *opened_ahead;
    for (std::size_t id = 0; id < kBigramIds; ++id) {
      const auto i = static_cast<std::uint16_t>(id);
      ASSERT_EQ(a.lookup(i) == kNoColumn, b.lookup(i) == kNoColumn) << id;
      ASSERT_EQ(a.column_files(i), b.column_files(i)) << id << (skip ? " (skip)" : "");
    }
  }
}

}  // namespace
}  // namespace quarn_search::bigram
