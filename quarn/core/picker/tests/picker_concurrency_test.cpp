// Searches read the installed picker through `SharedFilePicker::read` while the writer commits scans,
// rescans swap snapshots and the writer appends directories and tombstones files under the write lock.
// Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "quarn/core/picker/tests/picker_harness.h"

namespace quarn_search {
namespace {

// What a search does with the items: walks every published file and directory, rebuilds paths, reads
// flags and looks a path up.
std::size_t read_everything(const SharedFilePicker& shared) {
  auto guard = shared.read();
  if (!*guard) return 0;
  const FilePicker& p = **guard;
  const IndexSnapshot& s = p.sync();
  std::size_t seen = 0;
  std::string path;
  for (const FileItem& f : s.files->items()) {
    if (f.is_deleted()) continue;
    simd_path::rebuild_into(f.path, s.view_for(f), path);
    seen += path.empty() ? 0 : 1;
  }
  for (const DirItem& d : s.dirs->items()) seen += d.is_deleted() ? 0 : 1;
  (void)s.find_file_by_path(p.base_path() + "/d3/f7.txt", p.base_path());
  (void)p.has_dir(p.base_path() + "/extra0");
  return seen;
}

TEST(PickerConcurrencyTest, SearchesDuringCommitsRescansAndAppends) {
  common::testing::TempTree t;
  testing::isolate_git(t);
  for (int d = 0; d < 20; ++d)
    for (int f = 0; f < 50; ++f) t.file(fmt::format("w/d{}/f{}.txt", d, f), "text");
  auto jobs = std::make_shared<testing::RecordingJobs>();
  auto shared = SharedFilePicker::make(testing::recording_env(jobs));

  std::atomic<bool> stop{false};
  std::atomic<std::size_t> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        read_everything(shared);
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }

  FilePickerOptions o;
  o.base_path = (t.root() / "w").string();
  ASSERT_TRUE(FilePicker::new_with_shared_state_and_ignore_options(shared, {}, o, {}));
  jobs->wait_post_scans(1);
  for (int round = 0; round < 4; ++round) {
    ASSERT_TRUE(shared.trigger_full_rescan_async());
    jobs->wait_post_scans(2 + round);
    testing::flush_writer(shared);
    // The writer's own kind of change, made here under the write lock while the readers run.
    auto guard = shared.inner()->picker.write();
    ASSERT_TRUE(guard);
    guard->sync_mut().find_or_insert_dir(fmt::format("extra{}/", round));
    guard->tombstone_file(static_cast<std::size_t>(round));
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_GT(reads.load(), 0u);
  auto guard = shared.read();
  EXPECT_EQ((*guard)->sync().live_file_count, 1000u - 1);  // the last tombstone after the last rescan
  EXPECT_EQ((*guard)->signals().pending_rescans->load(), 0u);
}

}  // namespace
}  // namespace quarn_search
