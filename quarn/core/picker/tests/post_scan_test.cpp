// The post-scan job through the content indexer interface: what it builds, marks and installs.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "quarn/core/log/logger.h"
#include "quarn/core/picker/tests/picker_harness.h"

namespace quarn_search {
namespace {

// Keeps a record of each call the post-scan job makes. The build and the binary check can run on
// different threads at once, so the records are written under mu.
class RecordingIndexer final : public ContentIndexer {
 public:
  // Carries the file count given to the build, which lets a test prove that the installed index is
  // the one built here.
  struct Index final : ContentIndex {
    std::size_t files;
    explicit Index(std::size_t n) : files(n) {}
    const bigram::BigramFilter* bigram_filter() const override { return nullptr; }
  };
  std::unique_ptr<ContentIndex> build(const PostScanSnapshot&, std::size_t text_files, ThreadPool&) override {
    std::unique_lock l(mu);
    builds.push_back(text_files);
    // Waiting releases mu, without which the binary check could never record its range. The
    // predicate is tested first, so a check that ran before the build also counts. After 20
    // seconds the wait gives up and stores false, turning a job that runs the two in sequence into
    // a failed expectation instead of a hang.
    if (build_waits_for_check) check_during_build = checked.wait_for(l, std::chrono::seconds(20), [&] { return !marks.empty(); });
    return std::make_unique<Index>(text_files);
  }
  void mark_binary_files(const PostScanSnapshot& s, std::size_t begin, std::size_t end, const KnownTextSet& known,
                         const std::atomic<bool>&) override {
    std::lock_guard l(mu);
    // Ranges are half open: {2, 3} stands for the single file at index 2.
    marks.emplace_back(begin, end);
    for (std::size_t i = begin; i < end; ++i)
      if (known_text(known, i)) ++skipped_known;
    (void)s;
    // Wakes a build that is waiting for this check; harmless when none is.
    checked.notify_all();
  }
  std::shared_ptr<ContentOverlay> new_overlay(std::size_t) override { return nullptr; }
  std::mutex mu;
  std::condition_variable checked;
  bool build_waits_for_check = false;  // the build returns once the binary check has run (or after 20 s)
  bool check_during_build = false;
  std::vector<std::size_t> builds;
  std::vector<std::pair<std::size_t, std::size_t>> marks;
  std::size_t skipped_known = 0;
};

class PostScanTest : public ::testing::Test {
 protected:
  // Two files with text and one empty file. The indexer is registered before any picker is made,
  // so the first scan already uses it.
  void SetUp() override {
    testing::isolate_git(t_);
    t_.file("w/a.txt", "text");
    t_.file("w/b.txt", "more");
    t_.file("w/empty", "");
    set_content_indexer(indexer_);
  }
  // The registration is global and would otherwise reach tests that run later in the same process.
  void TearDown() override { set_content_indexer(nullptr); }
  // Indexes the tree; returns the installed picker's content index.
  const ContentIndex* index_with(bool content_indexing, SharedFilePicker& shared) {
    FilePickerOptions o;
    o.base_path = (t_.root() / "w").string();
    o.content_indexing = content_indexing;
    // EXPECT is used because ASSERT returns without a value and cannot appear in a function that
    // returns one.
    EXPECT_TRUE(FilePicker::new_with_shared_state_and_ignore_options(shared, {}, o, {}));
    jobs_->wait_post_scans(1);
    // A finished job has only queued its message, so the writer must work through its queue before
    // the content index can be read from the snapshot.
    testing::flush_writer(shared);
    auto guard = shared.read();
    // The pointer is used after the guard is gone, so it is valid only while the picker in
    // `shared` still holds this index.
    return (*guard)->sync().bigram.get();
  }
  common::testing::TempTree t_;
  std::shared_ptr<RecordingIndexer> indexer_ = std::make_shared<RecordingIndexer>();
  std::shared_ptr<testing::RecordingJobs> jobs_ = std::make_shared<testing::RecordingJobs>();
};

TEST_F(PostScanTest, ContentIndexingBuildsOverTextFilesThenChecksTheRest) {
  auto shared = SharedFilePicker::make(testing::recording_env(jobs_));
  const ContentIndex* index = index_with(true, shared);
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(static_cast<const RecordingIndexer::Index*>(index)->files, 2u);
  EXPECT_EQ(indexer_->builds, std::vector<std::size_t>{2});
  // The two text files come first and are read by the build, leaving only the empty file at index
  // 2 for the check.
  EXPECT_EQ(indexer_->marks, (std::vector<std::pair<std::size_t, std::size_t>>{{2, 3}}));
  auto guard = shared.read();
  // Both flags must be down again: a snapshot flag left set would make the next acquire fail.
  EXPECT_FALSE((*guard)->signals().post_scan_snapshot->load());
  EXPECT_FALSE((*guard)->signals().scanning->load());
}

// The binary check of the files the build does not read runs while the build does, not after it; the
// content index is still installed and the scan still ends.
TEST_F(PostScanTest, BinaryCheckRunsBesideTheBuild) {
  // Set before the picker is built, since the job may start as soon as construction has queued the
  // scan.
  indexer_->build_waits_for_check = true;
  auto shared = SharedFilePicker::make(testing::recording_env(jobs_));
  ASSERT_NE(index_with(true, shared), nullptr);
  EXPECT_TRUE(indexer_->check_during_build);
  EXPECT_EQ(indexer_->marks, (std::vector<std::pair<std::size_t, std::size_t>>{{2, 3}}));
  auto guard = shared.read();
  EXPECT_FALSE((*guard)->signals().scanning->load());
}

TEST_F(PostScanTest, WithoutContentIndexingEveryFileIsCheckedAndNothingInstalled) {
  auto shared = SharedFilePicker::make(testing::recording_env(jobs_));
  EXPECT_EQ(index_with(false, shared), nullptr);
  EXPECT_TRUE(indexer_->builds.empty());
  // With no build to read the text files, the check covers all three, from 0 up to 3.
  EXPECT_EQ(indexer_->marks, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 3}}));
}

TEST_F(PostScanTest, RescanSkipsFilesUnchangedSinceThePreviousScan) {
  const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  // All three get the same known time, so b.txt can be given it back after being rewritten.
  for (const char* f : {"w/a.txt", "w/b.txt", "w/empty"}) std::filesystem::last_write_time(t_.root() / f, old_time);
  auto shared = SharedFilePicker::make(testing::recording_env(jobs_));
  index_with(false, shared);
  EXPECT_EQ(indexer_->skipped_known, 0u);  // nothing to compare with on the first scan
  t_.file("w/b.txt", "changed size");
  // With the time restored, only the size tells the change: "more" has 4 bytes, "changed size" has
  // 12.
  std::filesystem::last_write_time(t_.root() / "w/b.txt", old_time);
  ASSERT_TRUE(shared.trigger_full_rescan_async());
  // The count of finished jobs is cumulative, so 2 means the rescan's job and not the first one.
  jobs_->wait_post_scans(2);
  // This counter is cumulative too: 0 from the first scan plus 2 from the rescan.
  EXPECT_EQ(indexer_->skipped_known, 2u);  // a.txt and empty; b.txt changed
}

TEST_F(PostScanTest, CancelledOrSnapshotlessJobsOnlyEndTheScan) {
  auto shared = SharedFilePicker::make(testing::recording_env(jobs_));
  // One flag serves all the cases, so a case that failed to release it would also make the next
  // acquire fail.
  auto guard_flag = std::make_shared<std::atomic<bool>>(false);
  auto files = StableBuf<FileItem>::from_vec({});
  struct Case {
    const char* name;
    bool cancelled;
    bool snapshot;
    bool store;
    const char* logged;
  };
  // In the last case the snapshot is acquired but has no path store, so the job gets further than
  // in the other two and logs the reason it stops. A null logged text only means that the log is
  // not checked.
  for (const Case& c : {Case{"cancelled", true, true, true, nullptr}, Case{"no snapshot", false, false, true, nullptr},
                        Case{"no path store", false, true, false, "Failed to run post scan: arena is invalid"}}) {
    SCOPED_TRACE(c.name);
    PostScanJob job;
    job.shared = shared.inner();
    job.cancelled = std::make_shared<std::atomic<bool>>(c.cancelled);
    // Content indexing is on in each case, so the missing builds at the end come from the early
    // exit and not from the option.
    job.content_indexing = true;
    if (c.snapshot) {
      job.snapshot = PostScanSnapshot::acquire(guard_flag, "/w", files, std::make_shared<ContentCacheBudget>(),
                                               c.store ? std::make_shared<const ChunkedPathStore>() : nullptr, 0, 0);
      ASSERT_TRUE(job.snapshot);
      // While the first snapshot is held, a second acquire on the same flag gets nothing.
      EXPECT_FALSE(PostScanSnapshot::acquire(guard_flag, "/w", files, nullptr, nullptr, 0, 0));
    }
    log::CaptureForTest capture;
    // Called directly on this thread, so its effects can be checked as soon as it returns, without
    // waiting.
    scan::post_scan_job(std::move(job));
    EXPECT_FALSE(guard_flag->load());  // released in every case
    if (c.logged) {
      const auto lines = capture.lines();
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                              [&](const std::string& l) { return l.find(c.logged) != std::string::npos; }));
    }
  }
  EXPECT_TRUE(indexer_->builds.empty());
  EXPECT_TRUE(indexer_->marks.empty());
  // Lets the writer handle what the jobs queued before the shared picker goes out of scope; no
  // picker was ever installed here.
  testing::flush_writer(shared);
}

}  // namespace
}  // namespace quarn_search
