// The git refreshes on a real picker: the writer starts the status worker after the scan, which applies
// statuses and recency; per-path refreshes and a base reached through a symbolic link.
#include <git2.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "quarn/core/git/tests/git_fixture.h"
#include "quarn/core/picker/shared_picker.h"
#include "quarn/core/picker/tests/picker_harness.h"

namespace quarn_search {
namespace {

using testing::git_ok;
using common::testing::TempTree;
namespace fs = std::filesystem;

// Waits (bounded) until the picker's scan has ended (the writer hands the worker its refresh then) and the
// git worker has nothing outstanding.
bool await_git_idle(const SharedFilePicker& shared) {
  std::shared_ptr<ScmStatusWorker> worker;
  std::shared_ptr<std::atomic<bool>> scanning;
  {
    auto guard = shared.read();
    if (!guard || !*guard) return false;
    worker = (*guard)->git_worker();
    scanning = (*guard)->signals().scanning;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (scanning->load(std::memory_order_acquire) || !worker->is_idle()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct FileGit {
  std::optional<std::uint32_t> status;
  int recency = 0;
  bool operator==(const FileGit&) const = default;
};

std::optional<FileGit> file_git(const SharedFilePicker& shared, const std::string& rel) {
  auto guard = shared.read();
  if (!guard || !*guard) return std::nullopt;
  const IndexSnapshot& s = (*guard)->sync();
  auto pos = s.find_file_by_relative_path(rel);
  if (!pos) return std::nullopt;
  const FileItem& f = s.files->get(*pos);
  FileGit out;
  if (f.git_status) out.status = *f.git_status;
  out.recency = f.git_recency;
  return out;
}

class GitRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::isolate_git(t_);
    repo_ = t_.dir("repo");
    t_.file("repo/hot.txt", "1\n");
    t_.file("repo/clean.txt", "c\n");
    t_.file("repo/sub/a.txt", "a\n");
    ASSERT_TRUE(git_ok(repo_, "git init -q -b main && git add . && git commit -qm one"));
    ASSERT_TRUE(git_ok(repo_, "echo 2 >> hot.txt && echo b >> sub/a.txt && git commit -qam two"));
    t_.file("repo/sub/a.txt", "changed\n");
    t_.file("repo/sub/new.txt", "n\n");
  }

  SharedFilePicker open(const fs::path& base) {
    auto shared = SharedFilePicker::make(testing::recording_env(jobs_));
    FilePickerOptions o;
    o.base_path = base.string();
    o.git_recency = GitRecencyConfig{true, 10, 50};
    EXPECT_TRUE(FilePicker::new_with_shared_state_and_ignore_options(shared, {}, o, {}));
    jobs_->wait_post_scans(++opened_);
    EXPECT_TRUE(await_git_idle(shared));
    return shared;
  }

  TempTree t_;
  fs::path repo_;
  int opened_ = 0;
  std::shared_ptr<testing::RecordingJobs> jobs_ = std::make_shared<testing::RecordingJobs>();
};

TEST_F(GitRefresh, ScanStartsTheWorkerWhichAppliesStatusesAndRecency) {
  auto shared = open(repo_);
  EXPECT_EQ(file_git(shared, "hot.txt"), (FileGit{0u, 2}));
  EXPECT_EQ(file_git(shared, "clean.txt"), (FileGit{0u, 1}));
  EXPECT_EQ(file_git(shared, "sub/a.txt"), (FileGit{GIT_STATUS_WT_MODIFIED, 2}));
  EXPECT_EQ(file_git(shared, "sub/new.txt"), (FileGit{GIT_STATUS_WT_NEW, 0}));

  // A per-path refresh after a commit, through the worker and directly.
  ASSERT_TRUE(git_ok(repo_, "git add sub && git commit -qm three"));
  t_.file("repo/clean.txt", "dirty\n");
  shared.read().value()->git_worker()->enqueue_paths({repo_ / "sub/a.txt", repo_ / "sub/new.txt"});
  ASSERT_TRUE(await_git_idle(shared));
  EXPECT_EQ(file_git(shared, "sub/a.txt")->status, 0u);
  EXPECT_EQ(file_git(shared, "sub/new.txt")->status, 0u);
  ASSERT_TRUE(shared.update_git_status_for_paths({repo_ / "clean.txt"}, nullptr));
  EXPECT_EQ(file_git(shared, "clean.txt")->status, GIT_STATUS_WT_MODIFIED);

  auto outside = shared.update_git_status_for_paths({t_.root() / "elsewhere.txt"}, nullptr);
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().is<Error::StripPrefix>());
}

TEST_F(GitRefresh, SubfolderAndLinkedBasesKeyRelativeToTheBase) {
  fs::create_directory_symlink(repo_ / "sub", t_.root() / "link");
  for (const fs::path& base : {repo_ / "sub", t_.root() / "link"}) {
    SCOPED_TRACE(base.string());
    auto shared = open(base);
    EXPECT_EQ(file_git(shared, "a.txt"), (FileGit{GIT_STATUS_WT_MODIFIED, 2}));
    EXPECT_EQ(file_git(shared, "new.txt"), (FileGit{GIT_STATUS_WT_NEW, 0}));
    t_.file("repo/sub/new.txt", "n\n");
    ASSERT_TRUE(git_ok(repo_, "git add sub/new.txt"));
    // The picker keeps its base canonical, so changed paths arrive below the real folder.
    ASSERT_TRUE(shared.update_git_status_for_paths({repo_ / "sub/new.txt"}, nullptr));
    EXPECT_EQ(file_git(shared, "new.txt")->status, GIT_STATUS_INDEX_NEW);
    ASSERT_TRUE(git_ok(repo_, "git reset -q sub/new.txt"));
  }
}

// A refresh read for one picker must not apply to the picker that replaced it meanwhile.
TEST_F(GitRefresh, APickerReplacedDuringARefreshIsLeftAlone) {
  auto shared = open(repo_);
  ASSERT_EQ(file_git(shared, "clean.txt")->status, 0u);

  // The first refresh that reaches the pause holds there until released; later ones pass.
  std::mutex mu;
  std::condition_variable cv;
  bool reached = false, released = false, taken = false;
  SharedFilePicker::set_git_refresh_pause_for_test([&] {
    std::unique_lock l(mu);
    if (taken) return;
    taken = reached = true;
    cv.notify_all();
    cv.wait(l, [&] { return released; });
  });
  auto old_refresh = std::async(std::launch::async, [&] { return shared.refresh_git_status(nullptr); });
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return reached; }));
  }

  // Replaced while the old refresh holds "clean.txt is clean"; the new picker reads it modified.
  t_.file("repo/clean.txt", "dirty\n");
  FilePickerOptions o;
  o.base_path = repo_.string();
  ASSERT_TRUE(FilePicker::new_with_shared_state_and_ignore_options(shared, {}, o, {}));
  jobs_->wait_post_scans(++opened_);
  ASSERT_TRUE(await_git_idle(shared));
  ASSERT_EQ(file_git(shared, "clean.txt")->status, GIT_STATUS_WT_MODIFIED);

  {
    std::lock_guard l(mu);
    released = true;
  }
  cv.notify_all();
  EXPECT_TRUE(old_refresh.get());  // not an error: the result was dropped
  SharedFilePicker::set_git_refresh_pause_for_test({});
  EXPECT_EQ(file_git(shared, "clean.txt")->status, GIT_STATUS_WT_MODIFIED);
}

}  // namespace
}  // namespace quarn_search
