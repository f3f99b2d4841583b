// A scanned index over a scratch git repository that the test writes: `git init` (no commit, so every
// file is untracked), the given files, modification times a year in the past.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarn/core/picker/file_picker.h"
#include "quarn/core/picker/tests/picker_harness.h"
#include "quarn/mcp/tools/index_handle.h"

namespace quarn_mcp::tools::testing {

using common::testing::TempTree;

class FixtureRepo {
 public:
  // `files`: relative paths; each gets the content "line\n".
  explicit FixtureRepo(const std::vector<std::string>& files, bool git = true) {
    std::map<std::string, std::string> contents;
    for (const std::string& f : files) contents[f] = "line\n";
    init(contents, git);
  }
  // `files`: relative path -> content.
  struct WithContents {};
  FixtureRepo(WithContents, const std::map<std::string, std::string>& files, bool git = true) { init(files, git); }

  std::string root() const { return (tree_.root() / "repo").string(); }
  const quarn_search::SharedFilePicker& shared() const { return shared_; }

  // A handle for a session at `scope_prefix` ("" or "dir/").
  IndexHandle handle(std::string scope_prefix = "", std::string identity = "index-1") const {
    std::string session_root = root();
    if (!scope_prefix.empty()) {
      session_root.push_back('/');
      session_root.append(scope_prefix, 0, scope_prefix.size() - 1);
    }
    return IndexHandle{std::move(identity), std::move(scope_prefix), std::move(session_root), shared_.inner(), nullptr};
  }

 private:
  void init(const std::map<std::string, std::string>& files, bool git) {
    quarn_search::testing::isolate_git(tree_);
    const auto repo = tree_.dir("repo");
    if (git) {
      EXPECT_EQ(quarn_search::testing::run_git("-C '" + repo.string() + "' init"), 0);
    }
    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    for (const auto& [f, text] : files) std::filesystem::last_write_time(tree_.file("repo/" + f, text), old);
    quarn_search::FilePickerOptions o;
    o.base_path = repo.string();
    EXPECT_TRUE(quarn_search::FilePicker::new_with_shared_state_and_ignore_options(shared_, {}, o, {}));
    jobs_->wait_post_scans(1);
    quarn_search::testing::flush_writer(shared_);
    if (git) mark_untracked(repo);
  }

  // Stands in for the git status worker: with no commit, every file git lists is untracked.
  void mark_untracked(const std::filesystem::path& repo) {
    quarn_search::GitStatusList statuses;
    for (const std::string& f : quarn_search::testing::git_ls_files(repo)) statuses.push(f, 0x80);
    auto guard = shared_.inner()->picker.write();
    ASSERT_TRUE(guard);
    EXPECT_TRUE(guard->apply_git_statuses(statuses, nullptr));
  }

  TempTree tree_;
  std::shared_ptr<quarn_search::testing::RecordingJobs> jobs_ = std::make_shared<quarn_search::testing::RecordingJobs>();
  quarn_search::SharedFilePicker shared_ = quarn_search::SharedFilePicker::make(quarn_search::testing::recording_env(jobs_));
};

// The files of the acceptance fixture: 52 files.
inline std::vector<std::string> standard_files() {
  std::vector<std::string> f = {"USER-SERVICE.md",     "src/user_service.rs",      "src/user_service/handler.rs",
                                "src/user_service_test.rs", "src_utils/x.txt", ".env", ".github/workflows/ci.yml"};
  for (int i = 1; i <= 45; ++i) f.push_back(fmt::format("p/f{:02}.txt", i));
  return f;
}

}  // namespace quarn_mcp::tools::testing
