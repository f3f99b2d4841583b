// A real index writer starting a real watcher: the first walk is queued only once the watcher reported,
// the index then shows as watched, and releasing the index stops the watcher thread.
#include <gtest/gtest.h>

#include "quarn/core/log/logger.h"
#include "quarn/core/picker/tests/picker_harness.h"
#include "quarn/core/live/background_watcher.h"

namespace quarn_search::live {
namespace {

// Runs the real scan jobs and notes whether the picker held its watcher when each walk was queued.
class OrderedJobs final : public ScanJobs {
 public:
  explicit OrderedJobs(std::shared_ptr<testing::RecordingJobs> inner) : inner_(std::move(inner)) {}
  void queue_scan(ScanJob job) override {
    {
      auto guard = job.shared->picker.read();
      std::lock_guard l(mu_);
      watched_at_walk_.push_back(guard && guard->has_background_watcher());
    }
    inner_->queue_scan(std::move(job));
  }
  void spawn_post_scan(PostScanJob job) override { inner_->spawn_post_scan(std::move(job)); }
  std::vector<bool> watched_at_walk() {
    std::lock_guard l(mu_);
    return watched_at_walk_;
  }

 private:
  std::shared_ptr<testing::RecordingJobs> inner_;
  std::mutex mu_;
  std::vector<bool> watched_at_walk_;
};

bool wait_for_line(const log::CaptureForTest& logs, std::string_view text) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    for (const auto& l : logs.lines())
      if (l.find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
}

TEST(WatcherWithWriter, TheWatcherReportsBeforeTheFirstWalkAndStopsWithTheIndex) {
  log::CaptureForTest logs(log::Level::Info);
  common::testing::TempTree t;
  testing::isolate_git(t);
  t.file("base/a.txt", "a");
  auto recording = std::make_shared<testing::RecordingJobs>();
  auto jobs = std::make_shared<OrderedJobs>(recording);
  WriterEnv env = testing::recording_env(recording);
  env.jobs = jobs;
  env.start_watcher = [](WatcherStart s) {
    WatcherHooks hooks = default_hooks(s);
    return start_background_watcher(std::move(s), std::move(hooks));
  };
  {
    auto shared = SharedFilePicker::make(env);
    FilePickerOptions o;
    o.base_path = (t.root() / "base").string();
    o.watch = true;
    ASSERT_TRUE(FilePicker::new_with_shared_state_and_ignore_options(shared, {}, o, {}));
    recording->wait_post_scans(1);
    testing::flush_writer(shared);
    EXPECT_EQ(jobs->watched_at_walk(), std::vector<bool>{true});
    auto guard = shared.read();
    ASSERT_TRUE(*guard);
    EXPECT_EQ((*guard)->signals().watcher_status->load(), static_cast<std::uint8_t>(WatcherStatus::Watching));
    EXPECT_TRUE((*guard)->signals().watcher_ready->load());
  }
  EXPECT_TRUE(wait_for_line(logs, "Background watcher is stopped"));
}

}  // namespace
}  // namespace quarn_search::live
