// The bigram index behind the picker's post-scan job: a real scan builds and installs it.
#include "quarn/core/bigram/content_indexer.h"

#include <gtest/gtest.h>

#include "quarn/core/bigram/bigram_query.h"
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

}  // namespace
}  // namespace quarn_search::bigram
