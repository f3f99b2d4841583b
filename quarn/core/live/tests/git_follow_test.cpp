// Following git state: which batches under git directories ask for status refreshes, and live, with real
// git commands, the index's statuses following edits, staging and commits.
#include <git2.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "quarn/core/git/tests/git_fixture.h"
#include "quarn/core/live/git_changes.h"
#include "quarn/core/live/tests/live_index.h"

namespace quarn_search {
namespace {

using testing::git_ok;
using testing::LiveIndex;
using common::testing::TempTree;
namespace fs = std::filesystem;
using quarn_debouncer::Event;
using quarn_debouncer::EventKind;

// Checks first which events under a git directory count as a change of git state, using hand-made
// events, and then that an index over a temporary repository follows real edits and git commands.
// The live tests change files, then poll the index through its read guard until the wanted status
// or file appears. Updates come from other threads, so each poll has a deadline of 20 seconds.
TEST(GitChanges, StateFiles) {
  // Paths are relative to the git directory and matched whole, so logs/HEAD counts while
  // logs/refs/heads/x does not. A doubled slash makes no difference, and a missing path is never a
  // state file.
  const struct {
    std::optional<std::string_view> rel;
    bool state;
  } cases[] = {{"index", true},        {"index.lock", true},       {"HEAD", true},       {"logs/HEAD", true},
               {"MERGE_HEAD", true},   {"CHERRY_PICK_HEAD", true}, {"REVERT_HEAD", true}, {"logs//HEAD", true},
               {"ORIG_HEAD", false},   {"refs/heads/main", false}, {"logs/refs/heads/x", false},
               {"config", false},      {std::nullopt, false}};
  for (const auto& c : cases) EXPECT_EQ(git_changes::is_git_state_file(c.rel), c.state) << c.rel.value_or("none");
}

// The kind is the same for every event here, so the results below depend on the paths alone.
Event modified(const fs::path& p) { return Event{EventKind::modify_any(), {p.string()}, {}}; }

TEST(GitChanges, CommitBatchAndNewCheckouts) {
  TempTree t;
  testing::isolate_git(t);
  auto repo = t.dir("repo");
  t.file("repo/a.txt", "a\n");
  t.file("repo/sub/b.txt", "b\n");
  ASSERT_TRUE(git_ok(repo, "git init -q -b main && git add . && git commit -qm one"));
  LiveIndex index(repo, false);
  const SharedFilePicker& picker = *index.shared;
  auto record = picker.repository_record();
  ASSERT_TRUE(record);

  const fs::path git = repo / ".git";
  // Three of the four paths are state files, yet they all belong to one work tree, and the set
  // holds it once: a commit asks for a single refresh.
  auto commit = git_changes::scan_git_changes(
      picker, {modified(git / "index"), modified(git / "HEAD"), modified(git / "logs/HEAD"), modified(git / "ORIG_HEAD")},
      repo.string(), &*record, false);
  EXPECT_TRUE(commit.state_file_changed);
  EXPECT_EQ(commit.status_work_trees, (std::set<fs::path>{record->work_tree}));
  // A branch ref alone asks for nothing. A normal commit also touches the index and logs/HEAD,
  // which are enough to notice it.
  EXPECT_FALSE(git_changes::scan_git_changes(picker, {modified(git / "refs/heads/main")}, repo.string(), &*record, false)
                   .state_file_changed);
  // The same index event counts for nothing once the last argument is true.
  EXPECT_FALSE(
      git_changes::scan_git_changes(picker, {modified(git / "index")}, repo.string(), &*record, true).state_file_changed);

  // A `.git` made in a folder the index holds is a new checkout; one where it holds nothing is not.
  ASSERT_TRUE(git_ok(repo / "sub", "git init -q"));
  // Holds only a `.git` folder and was made after the index was built, so the index has no file
  // below it.
  fs::create_directories(repo / "fresh/.git");
  auto made = git_changes::scan_git_changes(picker, {modified(repo / "sub/.git"), modified(repo / "fresh/.git")},
                                            repo.string(), &*record, false);
  // Of the two `.git` events only the one for sub remains, and it names the checkout folder, not
  // the `.git` inside it.
  ASSERT_EQ(made.state_changes.size(), 1u);
  EXPECT_EQ(made.state_changes[0], (git_changes::GitStateChange{git_changes::GitStateChange::Kind::NewCheckout,
                                                                repo / "sub"}));
}

// Returns the raw libgit2 status bits, where 0 means unchanged. No value can mean that the guard
// was not obtained, that there is no picker yet, or that the path is unknown.
std::optional<std::uint32_t> status_of(const SharedFilePicker& shared, const std::string& rel) {
  auto guard = shared.read();
  if (!guard || !*guard) return std::nullopt;
  const IndexSnapshot& s = (*guard)->sync();
  auto pos = s.find_file_by_relative_path(rel);
  if (!pos) return std::nullopt;
  return s.files->get(*pos).git_status;
}

// Finding the path is not enough, because an entry can still be in the index while marked as
// deleted.
bool file_in(const SharedFilePicker& shared, const std::string& rel) {
  auto guard = shared.read();
  if (!guard || !*guard) return false;
  const IndexSnapshot& s = (*guard)->sync();
  auto pos = s.find_file_by_relative_path(rel);
  return pos && !s.files->get(*pos).is_deleted();
}

// Bounded poll: the status is applied by the worker thread after the watcher's batch.
bool status_becomes(const SharedFilePicker& shared, const std::string& rel, std::uint32_t want) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    // A file without a status compares unequal to any number, so it keeps the loop going even when
    // 0 is wanted.
    if (status_of(shared, rel) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // 0xFFFFFFFF in the message stands for no status at all.
  ADD_FAILURE() << rel << " has " << status_of(shared, rel).value_or(0xFFFFFFFF) << ", wanted " << want;
  return false;
}

TEST(GitFollowLive, EditsStagingAndCommitsReachTheStatuses) {
  TempTree t;
  testing::isolate_git(t);
  auto repo = t.dir("repo");
  t.file("repo/a.txt", "a\n");
  t.file("repo/sub/b.txt", "b\n");
  ASSERT_TRUE(git_ok(repo, "git init -q -b main && git add . && git commit -qm one"));
  LiveIndex index(repo, true);
  const SharedFilePicker& shared = *index.shared;
  // Waits for the unchanged state first, so that the next status comes from the edit and not from
  // the initial scan.
  ASSERT_TRUE(status_becomes(shared, "a.txt", 0));

  // The size changes too, from 2 to 8 bytes, so git can see the edit even when the timestamps are
  // equal.
  t.file("repo/a.txt", "changed\n");
  ASSERT_TRUE(status_becomes(shared, "a.txt", GIT_STATUS_WT_MODIFIED));
  ASSERT_TRUE(git_ok(repo, "git add a.txt"));
  // The comparison is exact: staging must clear the work-tree bit as well as set the index bit.
  ASSERT_TRUE(status_becomes(shared, "a.txt", GIT_STATUS_INDEX_MODIFIED));
  // A commit writes only below `.git`, so this last change can reach the index only by following
  // the git state.
  ASSERT_TRUE(git_ok(repo, "git commit -qm two"));
  ASSERT_TRUE(status_becomes(shared, "a.txt", 0));
}

TEST(GitFollowLive, ExcludeEditWalksTheTree) {
  TempTree t;
  testing::isolate_git(t);
  auto repo = t.dir("repo");
  t.file("repo/a.txt", "a\n");
  t.file("repo/hidden/x.dat", "x\n");
  ASSERT_TRUE(git_ok(repo, "git init -q -b main && git add a.txt && git commit -qm one"));
  // Written before the index is built, so the first scan already leaves the folder out.
  t.file("repo/.git/info/exclude", "hidden/\n");
  LiveIndex index(repo, true);
  const SharedFilePicker& shared = *index.shared;
  ASSERT_FALSE(status_of(shared, "hidden/x.dat"));
  // No event comes from hidden/ itself, as only the exclude file is written.
  t.file("repo/.git/info/exclude", "# nothing excluded\n");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!file_in(shared, "hidden/x.dat") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(file_in(shared, "hidden/x.dat"));  // found by the walk the exclude edit asked for
}

}  // namespace
}  // namespace quarn_search
