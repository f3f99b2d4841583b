/*
 * Builds pickers over scratch trees and checks what each construction leaves in the shared slot.
 * The refusal and writer-start tests swap the writer environment's thread starter for a counting
 * one, so they can tell an error raised before the writer was touched from one raised by the start
 * itself. The others use a real writer: construction installs the picker and the scan goes on in
 * the background, so tests that look at files or scores first wait for the first post-scan job and
 * only then take the read guard. The indexed set is compared with git's own listing, and file
 * scores with a frecency store filled beforehand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstdio>
#include <set>

#include "quarn/core/dbs/frecency.h"
#include "quarn/core/log/logger.h"
#include "quarn/core/picker/file_picker.h"
#include "quarn/core/picker/tests/picker_harness.h"

namespace quarn_search {
namespace {

using common::testing::TempTree;
namespace fs = std::filesystem;

// The count lives behind a shared pointer because the environment, and the lambda in it, is handed
// over to the shared picker; the test still reads the same counter through its own copy.
struct StartCounter {
  std::shared_ptr<std::atomic<int>> starts = std::make_shared<std::atomic<int>>(0);
  WriterEnv env(bool fail = false) const {
    WriterEnv e = default_writer_env();
    // The original starter is copied out before the member is overwritten, so the replacement can
    // forward to it.
    auto real = e.start_thread;
    e.start_thread = [starts = starts, real, fail](std::function<void()> body) -> std::expected<void, Error> {
      // Counted before the failure branch, so a refused start still shows as one attempt.
      starts->fetch_add(1);
      if (fail) return std::unexpected(Error::ThreadStart{IoError::custom("Resource temporarily unavailable (os error 11)", EAGAIN)});
      return real(std::move(body));
    };
    return e;
  }
};

FilePickerOptions options_for(const std::string& base) {
  FilePickerOptions o;
  o.base_path = base;
  return o;
}

bool any_line_contains(const std::vector<std::string>& lines, std::string_view text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// Git's configuration is isolated before each test writes files, so a developer's own ignore rules
// cannot change what gets indexed.
class PickerConstructionTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::isolate_git(t_); }
  TempTree t_;
};

TEST_F(PickerConstructionTest, RefusalsSendNothingToTheWriter) {
  t_.file("w/a.txt", "a");
  struct Case {
    std::string name;
    std::string base;
    std::vector<std::string> extra;
    std::string error_name;
    std::string display;
    std::string logged;
  };
  // The ".." is left in on purpose: the error must carry the path exactly as the caller wrote it,
  // and a normalised path would no longer show "nope/..".
  const std::string missing = (t_.root() / "nope/../x").string();
  // The rule with a NUL is built with an explicit length of 3; from the bare literal the string
  // would end at the NUL and become the valid rule "a". An empty display or logged text means that
  // check is skipped for the case.
  const std::vector<Case> cases = {
      {"nul in an extra rule", (t_.root() / "w").string(), {"ok", std::string("a\0b", 3)}, "WalkFailed",
       "Filesystem walk failed: extra ignore rules cannot contain NUL bytes", ""},
      {"missing base", missing, {}, "InvalidPath", "", "Base path does not exist: " + missing},
      {"file-system root", "/", {}, "FilesystemRoot", "", "Refusing to index /: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counter and shared picker are new for each case, so a start or an installed picker from one
    // case cannot hide in the next.
    StartCounter starts;
    auto shared = SharedFilePicker::make(starts.env());
    log::CaptureForTest capture;
    IgnoreOptions ignore;
    ignore.extra_ignore = c.extra;
    auto r = FilePicker::new_with_shared_state_and_ignore_options(shared, {}, options_for(c.base), ignore);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().name(), c.error_name);
    if (!c.display.empty()) {
      EXPECT_EQ(r.error().display(), c.display);
    }
    // Only the missing-base case yields this error type; for the others the pointer is null and
    // the check is passed over.
    if (auto* p = r.error().get_if<Error::InvalidPath>()) {
      EXPECT_EQ(p->path, c.base);  // as given, not joined
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(any_line_contains(capture.lines(), c.logged));
    }
    EXPECT_EQ(starts.starts->load(), 0);
    // The read guard itself is obtained, but the slot behind it is still empty: a refusal installs
    // no picker.
    EXPECT_FALSE(*shared.read());
  }
}

TEST_F(PickerConstructionTest, RelativeBaseIsJoinedToTheWorkingDirectoryAndNormalised) {
  t_.file("w/src/lib/a.rs", "fn a() {}");
  std::array<char, 4096> old;
  // The working directory belongs to the whole process, so it is saved here and put back after the
  // construction.
  ASSERT_NE(::getcwd(old.data(), old.size()), nullptr);
  ASSERT_EQ(::chdir((t_.root() / "w").c_str()), 0);
  auto shared = SharedFilePicker::make();
  auto r = FilePicker::new_with_shared_state_and_ignore_options(shared, {}, options_for("./src//lib"), {});
  // Restored before the result is asserted, because a failing ASSERT returns at once and would
  // leave later tests running inside this scratch tree.
  ASSERT_EQ(::chdir(old.data()), 0);
  ASSERT_TRUE(r) << r.error().display();
  auto guard = shared.read();
  ASSERT_TRUE(*guard);
  // From the working directory "w", "./src//lib" loses its "." and the doubled slash and becomes
  // "<root>/w/src/lib".
  EXPECT_EQ((*guard)->base_path(), (t_.root() / "w/src/lib").string());
}

TEST_F(PickerConstructionTest, SecondConstructionCancelsTheFirstAndReplacesIt) {
  t_.file("one/a.txt", "a");
  t_.file("two/b.txt", "b");
  auto shared = SharedFilePicker::make();
  std::atomic<int> notified{0};  // the constructor's thread and the writer's commits both notify
  auto sub = shared.inner()->index_listeners->subscribe([&] { notified.fetch_add(1); });
  ASSERT_TRUE(FilePicker::new_with_shared_state_and_ignore_options(shared, {}, options_for((t_.root() / "one").string()), {}));
  // The flag is shared, so this copy can still be read after the first picker has been replaced.
  // It is taken in an inner scope so that the read guard is gone before the second construction,
  // which has to change the slot this guard would keep locked.
  std::shared_ptr<std::atomic<bool>> first_cancel;
  std::uint64_t first_generation = 0;
  {
    auto guard = shared.read();
    first_cancel = (*guard)->signals().cancelled;
    first_generation = (*guard)->generation();
  }
  EXPECT_FALSE(first_cancel->load());
  ASSERT_TRUE(FilePicker::new_with_shared_state_and_ignore_options(shared, {}, options_for((t_.root() / "two").string()), {}));
  // Replacing a picker sets the old one's cancel flag, which is how work still running for the
  // first tree learns to stop.
  EXPECT_TRUE(first_cancel->load());
  auto guard = shared.read();
  EXPECT_NE((*guard)->generation(), first_generation);
  EXPECT_EQ((*guard)->base_path(), (t_.root() / "two").string());
  EXPECT_GE(notified.load(), 2);  // at least once per construction (commits notify too)
}

TEST_F(PickerConstructionTest, WriterThatCannotStartGivesWriterStart) {
  t_.file("w/a.txt", "a");
  StartCounter starts;
  auto shared = SharedFilePicker::make(starts.env(/*fail=*/true));
  log::CaptureForTest capture;
  auto r = FilePicker::new_with_shared_state_and_ignore_options(shared, {}, options_for((t_.root() / "w").string()), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<Error::WriterStart>());
  EXPECT_EQ(r.error().display(), "Failed to start the index's writer thread");
  EXPECT_TRUE(any_line_contains(capture.lines(), "Failed to start the index writer"));
  // One attempt and no retry: the failed start is reported straight to the caller.
  EXPECT_EQ(starts.starts->load(), 1);
}

// Only src/main.rs is added and committed; the other files stay untracked, and "*.log" and
// "build/" are ignored, so the tree mixes all three states.
TEST_F(PickerConstructionTest, IndexedSetEqualsGitLsFiles) {
  const fs::path repo = t_.dir("repo");
  t_.file("repo/.gitignore", "*.log\nbuild/\n");
  t_.file("repo/src/main.rs", "fn main() {}");
  t_.file("repo/src/lib/util.rs", "pub fn u() {}");
  t_.file("repo/README.md", "# r");
  t_.file("repo/debug.log", "x");
  t_.file("repo/build/out.o", "x");
  t_.file("repo/.hidden/conf", "x");
  t_.file("repo/docs/.keep", "");
  ASSERT_EQ(testing::run_git("-C " + repo.string() + " init -q"), 0);
  ASSERT_EQ(testing::run_git("-C " + repo.string() + " add src/main.rs"), 0);
  // The identity is passed on the command line because the isolated configuration provides none
  // and a commit needs an author.
  ASSERT_EQ(testing::run_git("-C " + repo.string() + " -c user.name=t -c user.email=t@t commit -q -m c"), 0);

  auto jobs = std::make_shared<testing::RecordingJobs>();
  auto shared = SharedFilePicker::make(testing::recording_env(jobs));
  ASSERT_TRUE(FilePicker::new_with_shared_state_and_ignore_options(shared, {}, options_for(repo.string()), {}));
  jobs->wait_post_scans(1);

  const std::set<std::string> expected = testing::git_ls_files(repo);
  const auto files = testing::indexed_files(shared);
  EXPECT_EQ(std::set<std::string>(files.begin(), files.end()), expected);
  // Guards the comparison above: if the ignore rules had no effect on either side, both sets would
  // hold debug.log and still be equal.
  EXPECT_FALSE(expected.contains("debug.log"));

  auto guard = shared.read();
  ASSERT_TRUE((*guard)->sync().repository);
  EXPECT_EQ((*guard)->sync().repository->work_tree, repo);
}

}  // namespace
}  // namespace quarn_search

namespace quarn_search {
namespace {

TEST(PickerFrecencyTest, ScannedFilesCarryTheStoresAccessFrecency) {
  common::testing::TempTree t;
  testing::isolate_git(t);
  t.file("w/src/hot.rs", "x");
  t.file("w/src/cold.rs", "x");
  auto tracker = dbs::FrecencyTracker::open(t.root() / "db");
  ASSERT_TRUE(tracker) << tracker.error().display();
  // Accesses are recorded before the picker exists, so the scores are already in the store when
  // the scan looks them up. Only hot.rs gets any.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tracker->track_access_shared((t.root() / "w/src/hot.rs").string()));
  FrecencyHandle frecency{std::make_shared<FrecencySlot>(), true};
  frecency.slot->tracker = std::make_shared<dbs::FrecencyTracker>(std::move(*tracker));

  auto jobs = std::make_shared<testing::RecordingJobs>();
  auto shared = SharedFilePicker::make(testing::recording_env(jobs));
  FilePickerOptions o;
  o.base_path = (t.root() / "w").string();
  o.mode = PickerMode::Ai;
  ASSERT_TRUE(FilePicker::new_with_shared_state_and_ignore_options(shared, frecency, o, {}));
  jobs->wait_post_scans(1);
  auto guard = shared.read();
  const IndexSnapshot& s = (*guard)->sync();
  const FileItem& hot = s.files->get(*s.find_file_by_relative_path("src/hot.rs"));
  const FileItem& cold = s.files->get(*s.find_file_by_relative_path("src/cold.rs"));
  // Only a lower bound is checked, since the exact score for three accesses is not what this test
  // fixes.
  EXPECT_GE(hot.access_frecency, 1);
  EXPECT_EQ(cold.access_frecency, 0);
  // Both files share the directory src/, so its maximum is the larger of hot's score and cold's 0,
  // which is hot's.
  EXPECT_EQ(s.dirs->get(hot.parent_dir).max_access_frecency.load(), hot.access_frecency);
  EXPECT_TRUE((*guard)->frecency().flag);
}

}  // namespace
}  // namespace quarn_search
