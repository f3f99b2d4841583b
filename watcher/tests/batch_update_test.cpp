/*
 * Checks how subscriptions become watch updates and events, with a fake watcher in place of the
 * system's. A test subscribes, may queue answers for the coming update calls, runs a batch, then
 * compares the recorded calls, the event lines and the state left behind. Answers are used up in
 * order, one per call, and calls without one succeed. The list of calls keeps growing, so its
 * indices run on across the batches of one test. To close a subscription, a test erases it and
 * then calls detach_subscription, in the same order as handle_close.
 */
#include "watcher/batch_update.h"

#include "watcher/change_events.h"
#include "watcher/tests/fake_watcher.h"

#include <gtest/gtest.h>

namespace tovanik::watcher {
namespace {

using namespace testing;
using Kind = PlannedOp::Kind;

// Comparing the rendered text checks the type, order and fields of all events at once.
std::string lines(const std::vector<WatchEvent>& events) {
  std::string out;
  for (const auto& e : events) append_event_line(out, e);
  return out;
}

// One row of the planning table: the folder /r/f in a given state, wanting a given watch, with or without
// a recursively watched ancestor /r. The probe /r/f/c (not watched, one non-recursive subscription) shows
// whether /r/f went into the recursive set: it gets its own add only when nothing above it is recursive.
TEST(PlanWatches, CaseTable) {
  enum class Want { none, recursive, non_recursive };
  struct Row {
    WatchState current;
    Want wanted;
    bool covered;
    std::optional<PlannedOp> op;  // for /r/f
    bool in_recursive_set;        // probe covered (only observable when not covered by /r)
    bool entry_kept;
  };
  const auto rec = Mode::recursive, non = Mode::non_recursive;
  // Where /r/f is already recursive and only a non-recursive watch is wanted, no operation is
  // expected: a watch can be raised but is not lowered.
  const Row rows[] = {
      {WatchState::not_watched, Want::none, false, std::nullopt, false, false},
      {WatchState::not_watched, Want::none, true, std::nullopt, false, false},
      {WatchState::not_watched, Want::recursive, true, std::nullopt, false, true},
      {WatchState::not_watched, Want::non_recursive, true, std::nullopt, false, true},
      {WatchState::not_watched, Want::recursive, false, PlannedOp{"/r/f", rec, Kind::add}, true, true},
      {WatchState::not_watched, Want::non_recursive, false, PlannedOp{"/r/f", non, Kind::add}, false, true},
      {WatchState::recursive, Want::none, false, PlannedOp{"/r/f", rec, Kind::remove}, false, true},
      {WatchState::non_recursive, Want::none, false, PlannedOp{"/r/f", non, Kind::remove}, false, true},
      {WatchState::recursive, Want::none, true, std::nullopt, true, true},
      {WatchState::non_recursive, Want::none, true, std::nullopt, false, true},
      {WatchState::non_recursive, Want::recursive, false, PlannedOp{"/r/f", rec, Kind::raise}, true, true},
      {WatchState::non_recursive, Want::recursive, true, std::nullopt, false, true},
      {WatchState::non_recursive, Want::non_recursive, false, std::nullopt, false, true},
      {WatchState::non_recursive, Want::non_recursive, true, std::nullopt, false, true},
      {WatchState::recursive, Want::recursive, false, std::nullopt, true, true},
      {WatchState::recursive, Want::non_recursive, false, std::nullopt, true, true},
      {WatchState::recursive, Want::non_recursive, true, std::nullopt, true, true},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << "row " << n++);
    Harness h;
    if (row.covered) {
      h.subscribe(1, "/r", true);
      // Already recursive and wanted so, /r needs no operation of its own and serves purely as
      // cover.
      h.state.folders["/r"].state = WatchState::recursive;
    }
    // Indexing creates the entry even when it is not watched, so the rows without a subscriber
    // show whether planning erases it.
    h.state.folders["/r/f"].state = row.current;
    if (row.wanted != Want::none) h.subscribe(2, "/r/f", row.wanted == Want::recursive);
    h.subscribe(3, "/r/f/c", false);
    const auto ops = plan_watches(h.state);

    std::vector<PlannedOp> want;
    // Adds and raises are expected first, removals last. In row 6, an unwanted recursive watch
    // without cover, the list is the add of /r/f/c and then the removal of /r/f, so the probe has
    // its own watch before the wider one goes.
    if (row.op && row.op->kind != Kind::remove) want.push_back(*row.op);
    // Cover by /r hides the probe whatever happens to /r/f, so the second flag then changes
    // nothing.
    const bool probe_covered = row.covered || row.in_recursive_set;
    if (!probe_covered) want.push_back({"/r/f/c", non, Kind::add});
    if (row.op && row.op->kind == Kind::remove) want.push_back(*row.op);
    EXPECT_EQ(ops, want);
    EXPECT_EQ(h.state.folders.contains("/r/f"), row.entry_kept);
  }
}

TEST(PlanWatches, FoldersArePlannedByDepthThenComponents) {
  Harness h;
  // The growing size of the map supplies the ids 1 to 4.
  for (const char* f : {"/a-c", "/a/b", "/a", "/b/x/y"}) h.subscribe(h.state.subscriptions.size() + 1, f, false);
  const auto ops = plan_watches(h.state);
  std::vector<std::string> order;
  for (const auto& op : ops) order.push_back(op.folder);
  // Depth decides first: one component, then two, then three. Component order alone would put /a/b
  // ahead of /a-c.
  EXPECT_EQ(order, (std::vector<std::string>{"/a", "/a-c", "/a/b", "/b/x/y"}));
}

// The nested-folder scenarios, each run through whole batches against the fake watcher.
TEST(FinishBatch, SharedFolderIsWatchedOnceAndNeverLowered) {
  Harness h;
  // Id 2 is subscribed first, yet the started events below come out in id order.
  h.subscribe(2, "/w", false);
  h.subscribe(1, "/w", true);
  EXPECT_EQ(lines(finish_batch(h.state)), "{\"type\":\"started\",\"id\":1}\n{\"type\":\"started\",\"id\":2}\n");
  ASSERT_EQ(h.fake->calls.size(), 1u);
  // One recursive subscriber is enough to make the shared watch recursive, and the same watch
  // serves the other.
  EXPECT_EQ(h.fake->calls[0], (std::vector<WatchOp>{WatchOp::watch("/w", Mode::recursive)}));

  // The subscriber that remains needs only a non-recursive watch, but the wider one stays and no
  // call is made.
  h.state.subscriptions.erase(1);
  detach_subscription(h.state, 1, "/w");
  EXPECT_TRUE(finish_batch(h.state).empty());
  EXPECT_EQ(h.fake->calls.size(), 1u);
  EXPECT_EQ(h.state.folders["/w"].state, WatchState::recursive);
}

TEST(FinishBatch, OuterRecursiveWatchOverAnInnerOne) {
  Harness h;
  h.subscribe(1, "/a/b", false);
  finish_batch(h.state);
  h.subscribe(2, "/a", true);
  finish_batch(h.state);
  ASSERT_EQ(h.fake->calls.size(), 2u);
  // The inner folder keeps its own watch under the new cover, so this update names /a alone.
  EXPECT_EQ(h.fake->calls[1], (std::vector<WatchOp>{WatchOp::watch("/a", Mode::recursive)}));
  EXPECT_EQ(h.state.folders["/a/b"].state, WatchState::non_recursive);

  h.state.subscriptions.erase(2);
  detach_subscription(h.state, 2, "/a");
  finish_batch(h.state);
  // Since /a/b was still watched by itself, removing /a needs no add to go with it.
  EXPECT_EQ(h.fake->calls[2], (std::vector<WatchOp>{WatchOp::unwatch("/a")}));
  EXPECT_EQ(h.state.folders["/a/b"].state, WatchState::non_recursive);
  // An entry for /a may still exist at this point, but only without ids.
  EXPECT_FALSE(h.state.folders.contains("/a") && !h.state.folders["/a"].ids.empty());
}

TEST(FinishBatch, CoveredFolderGetsNoWatchUntilItsCoverGoes) {
  Harness h;
  h.subscribe(1, "/a", true);
  finish_batch(h.state);
  // The fourth argument asks for names, so this subscription's change event lists them.
  h.subscribe(2, "/a/b", false, true);
  EXPECT_EQ(lines(finish_batch(h.state)), "{\"type\":\"started\",\"id\":2}\n");
  EXPECT_EQ(h.fake->calls.size(), 1u);  // nothing added for /a/b

  // One path reaches both subscriptions: it is below the recursive /a and directly inside /a/b.
  // Only id 2 reports the name f.
  record_changes(h.state, "/a/b/f");
  EXPECT_EQ(lines(finish_batch(h.state)),
            "{\"type\":\"change\",\"id\":1}\n{\"type\":\"change\",\"id\":2,\"names\":[\"f\"]}\n");

  // Closing /a adds /a/b with its own mode before /a is removed, in one update.
  h.state.subscriptions.erase(1);
  detach_subscription(h.state, 1, "/a");
  finish_batch(h.state);
  ASSERT_EQ(h.fake->calls.size(), 2u);
  // With the add in front, /a/b is not left without a watch between the two operations.
  EXPECT_EQ(h.fake->calls[1],
            (std::vector<WatchOp>{WatchOp::watch("/a/b", Mode::non_recursive), WatchOp::unwatch("/a")}));
}

TEST(FinishBatch, BatchWithOnlyChangesMakesNoUpdate) {
  Harness h;
  h.subscribe(1, "/w", false);
  finish_batch(h.state);
  // Two paths in one batch merge into one event, which has no list because names were not asked
  // for.
  record_changes(h.state, "/w/a");
  record_changes(h.state, "/w/b");
  EXPECT_EQ(lines(finish_batch(h.state)), "{\"type\":\"change\",\"id\":1}\n");
  // Still the single call of the first batch: changes alone leave the watches untouched.
  EXPECT_EQ(h.fake->calls.size(), 1u);
}

TEST(FinishBatch, FailureAtAKnownOperation) {
  Harness h;
  // The plan is /a, /b, /c. Id 3 makes the watch on /b recursive, so index 1 is one add shared by
  // ids 2 and 3.
  h.subscribe(1, "/a", false);
  h.subscribe(2, "/b", false);
  h.subscribe(3, "/b", true);
  h.subscribe(4, "/c", false);
  // The second of three fails and names its index; the third goes in a new update.
  h.fake->answers.push_back(fail_at(1, Error{ErrorKind::io, EACCES, {}, {"/b"}}));
  const auto events = finish_batch(h.state);
  ASSERT_GE(h.fake->calls.size(), 3u);
  EXPECT_EQ(h.fake->calls[0].size(), 3u);
  EXPECT_EQ(h.fake->calls[1], (std::vector<WatchOp>{WatchOp::unwatch("/b")}));  // the failed add undone
  EXPECT_EQ(h.fake->calls[2], (std::vector<WatchOp>{WatchOp::watch("/c", Mode::non_recursive)}));
  const std::string err = "cannot watch /b: Permission denied (os error " + std::to_string(EACCES) + ")";
  // Both subscribers of /b get the error, and the errors come before the started events of the
  // others.
  EXPECT_EQ(lines(events), "{\"type\":\"error\",\"id\":2,\"code\":\"EACCES\",\"message\":\"" + err + "\"}\n" +
                               "{\"type\":\"error\",\"id\":3,\"code\":\"EACCES\",\"message\":\"" + err + "\"}\n" +
                               "{\"type\":\"started\",\"id\":1}\n{\"type\":\"started\",\"id\":4}\n");
  EXPECT_EQ(h.state.folders["/a"].state, WatchState::non_recursive);
  EXPECT_EQ(h.state.folders["/c"].state, WatchState::non_recursive);
  EXPECT_FALSE(h.state.folders.contains("/b"));  // removed by the next pass's planning
  // A failed pass re-applies the smallest watched folder.
  EXPECT_EQ(h.fake->calls[3], (std::vector<WatchOp>{WatchOp::watch("/a", Mode::non_recursive)}));
}

TEST(FinishBatch, FailedRaiseEndsOnlyRecursiveSubscriptions) {
  Harness h;
  h.subscribe(1, "/w", false);
  finish_batch(h.state);
  // The folder is already watched, so this asks for a raise. Call 0 was the first add and call 1
  // is the raise that fails.
  h.subscribe(2, "/w", true);
  h.fake->answers.push_back(fail_at(0, Error{ErrorKind::limit_reached, 0, {}, {"/w"}}));
  EXPECT_EQ(lines(finish_batch(h.state)),
            "{\"type\":\"error\",\"id\":2,\"code\":\"WATCH_LIMIT\",\"message\":\"the system's limit on watched "
            "folders is reached at /w\"}\n");
  // Undoing a raise restores the old mode instead of removing the watch, because id 1 still relies
  // on it.
  EXPECT_EQ(h.fake->calls[2], (std::vector<WatchOp>{WatchOp::watch("/w", Mode::non_recursive)}));  // undo
  EXPECT_EQ(h.state.folders["/w"].state, WatchState::non_recursive);
  EXPECT_TRUE(h.state.subscriptions.contains(1));
}

TEST(FinishBatch, LibraryErrorKindsBecomeCodesAndMessages) {
  struct Case {
    Error error;
    std::string line;
  };
  // The kind can supply the code: path_not_found gives ENOENT even with errnum 0, while
  // watch_not_found, invalid_config and generic give none.
  const Case cases[] = {
      {Error{ErrorKind::path_not_found, 0, {}, {"/w"}},
       R"({"type":"error","id":1,"code":"ENOENT","message":"no folder to watch at /w"})"},
      {Error{ErrorKind::watch_not_found, 0, {}, {}},
       R"({"type":"error","id":1,"message":"cannot watch /w: No watch was found."})"},
      {Error{ErrorKind::invalid_config, 0, "bad", {}},
       R"({"type":"error","id":1,"message":"cannot watch /w: Invalid configuration: bad"})"},
      {Error{ErrorKind::generic, 0, "it broke", {"/x", "/y"}},
       R"({"type":"error","id":1,"message":"cannot watch /w: it broke about [\"/x\", \"/y\"]"})"},
      {Error{ErrorKind::io, 60, {}, {}}, ""},  // checked below: no code for an unnamed number
  };
  for (const auto& c : cases) {
    // A new harness for each case, so the queued answer meets the first update call.
    Harness h;
    h.subscribe(1, "/w", false);
    h.fake->answers.push_back(fail_at(0, c.error));
    const std::string got = lines(finish_batch(h.state));
    if (c.line.empty()) {
      EXPECT_EQ(got.find("\"code\""), std::string::npos) << got;
      EXPECT_NE(got.find("(os error 60)"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.line + "\n");
    }
  }
}

TEST(FinishBatch, UnknownFailingPointUndoesThenAppliesOneByOne) {
  Harness h;
  h.subscribe(9, "/old", false);
  finish_batch(h.state);
  h.state.subscriptions.erase(9);
  detach_subscription(h.state, 9, "/old");
  h.subscribe(1, "/a", false);
  h.subscribe(2, "/b", true);
  // Answers for calls 1 to 5: the combined update, its undo, /a alone, /b alone and the undo of
  // /b. Call 0 was the batch that added /old.
  h.fake->answers = {fail_unknown(Error{ErrorKind::generic, 0, "lost track", {}}), UpdateResult{},
                     UpdateResult{}, fail_at(0, Error{ErrorKind::path_not_found, 0, {}, {"/b"}}), UpdateResult{}};
  const auto events = finish_batch(h.state);
  ASSERT_GE(h.fake->calls.size(), 6u);
  EXPECT_EQ(h.fake->calls[1], (std::vector<WatchOp>{WatchOp::watch("/a", Mode::non_recursive),
                                                    WatchOp::watch("/b", Mode::recursive), WatchOp::unwatch("/old")}));
  // With the failing point unknown, both adds are undone, although either may have worked. The
  // removal of /old is not reversed.
  EXPECT_EQ(h.fake->calls[2], (std::vector<WatchOp>{WatchOp::unwatch("/a"), WatchOp::unwatch("/b")}));
  EXPECT_EQ(h.fake->calls[3], (std::vector<WatchOp>{WatchOp::watch("/a", Mode::non_recursive)}));
  EXPECT_EQ(h.fake->calls[4], (std::vector<WatchOp>{WatchOp::watch("/b", Mode::recursive)}));
  EXPECT_EQ(h.fake->calls[5], (std::vector<WatchOp>{WatchOp::unwatch("/b")}));
  // Applying the adds one by one ties the failure to /b, so id 1 still starts.
  EXPECT_EQ(lines(events), "{\"type\":\"error\",\"id\":2,\"code\":\"ENOENT\",\"message\":\"no folder to watch at /b\"}\n"
                           "{\"type\":\"started\",\"id\":1}\n");
  EXPECT_EQ(h.state.folders["/old"].state, WatchState::not_watched);
  EXPECT_FALSE(h.state.fatal);
}

TEST(FinishBatch, FatalTexts) {
  {  // the undo of an unknown failure fails
    Harness h;
    h.subscribe(1, "/a", false);
    h.fake->answers = {fail_unknown(Error{ErrorKind::generic, 0, "first", {}}),
                       fail_unknown(Error{ErrorKind::generic, 0, "second", {}})};
    // A fatal batch returns no events, and the text quotes the error of the undo, not the one that
    // led to it.
    EXPECT_TRUE(finish_batch(h.state).empty());
    EXPECT_EQ(h.state.fatal, "the file watcher could not restore its watches: second");
  }
  {  // a single re-application fails and so does its undo
    Harness h;
    h.subscribe(1, "/a", false);
    // Call 0 fails at an unknown point, call 1 undoes it, call 2 tries /a alone and fails, and
    // call 3 is the undo whose failure is fatal.
    h.fake->answers = {fail_unknown(Error{ErrorKind::generic, 0, "first", {}}), UpdateResult{},
                       fail_at(0, Error{ErrorKind::generic, 0, "again", {}}),
                       fail_at(0, Error{ErrorKind::generic, 0, "undo", {"/a"}})};
    finish_batch(h.state);
    EXPECT_EQ(h.state.fatal, "the file watcher could not restore its watches: undo about [\"/a\"]");
  }
  {  // keep-watching after a failed pass fails
    Harness h;
    h.subscribe(1, "/a", false);
    finish_batch(h.state);
    h.subscribe(2, "/b", false);
    // The add of /b fails and is undone. The third answer then meets the re-application of /a, the
    // folder still watched, and that failure is fatal.
    h.fake->answers = {fail_at(0, Error{ErrorKind::path_not_found, 0, {}, {}}), UpdateResult{},
                       fail_at(0, Error{ErrorKind::generic, 0, "stream", {}})};
    finish_batch(h.state);
    EXPECT_EQ(h.state.fatal, "the file watcher could not keep watching: stream");
  }
}

TEST(FinishBatch, RemoveFailures) {
  {  // watch not found: no standard-error line, but the pass counts as failed
    Harness h;
    h.subscribe(1, "/a", false);
    h.subscribe(2, "/b", false);
    finish_batch(h.state);
    h.state.subscriptions.erase(2);
    detach_subscription(h.state, 2, "/b");
    h.fake->answers.push_back(fail_at(0, Error{ErrorKind::watch_not_found, 0, {}, {"/b"}}));
    finish_batch(h.state);
    EXPECT_TRUE(h.stderr_lines.empty());
    // The failed pass leads to a keep-watching call for /a, the one folder still watched.
    EXPECT_EQ(h.fake->calls.back(), (std::vector<WatchOp>{WatchOp::watch("/a", Mode::non_recursive)}));
    // The watcher knows no such watch, so the folder counts as not watched although the removal
    // failed.
    EXPECT_EQ(h.state.folders["/b"].state, WatchState::not_watched);
  }
  {  // any other error is written to standard error; with nothing left watched, no keep-watching
    Harness h;
    h.subscribe(1, "/a", false);
    finish_batch(h.state);
    h.state.subscriptions.erase(1);
    detach_subscription(h.state, 1, "/a");
    h.fake->answers.push_back(fail_at(0, Error{ErrorKind::io, EIO, {}, {}}));
    finish_batch(h.state);
    ASSERT_EQ(h.stderr_lines.size(), 1u);
    // The error carries no paths, so the folder in this line comes from the failed operation.
    EXPECT_EQ(h.stderr_lines[0], "the file watcher could not stop watching /a: Input/output error (os error 5)");
    // These are the first add and the failed removal; re-applying would have made a third call.
    EXPECT_EQ(h.fake->calls.size(), 2u);
  }
}

TEST(FinishBatch, AtMostFourPassesApplyOperations) {
  Harness h;
  // A chain of nested recursive folders whose adds all fail: each pass can only try the outermost folder
  // left (the others are covered by it), so without the cap this batch would take six passes.
  std::string folder;
  for (uint64_t id = 1; id <= 6; ++id) {
    // Builds /1, /1/2, /1/2/3 and so on, each inside the one before.
    folder.append("/").append(std::to_string(id));
    h.subscribe(id, folder, true);
  }
  // More answers than the batch can use, so the undo calls fail as well; with this error kind that
  // must not set the fatal text.
  for (int i = 0; i < 64; ++i) h.fake->answers.push_back(fail_at(0, Error{ErrorKind::path_not_found, 0, {}, {}}));
  const auto events = finish_batch(h.state);
  // Undo calls hold unwatch operations, so this counts only the attempts to add.
  size_t adds = 0;
  for (const auto& call : h.fake->calls)
    if (call.size() == 1 && call[0].kind == WatchOp::Kind::watch) ++adds;
  EXPECT_EQ(adds, 4u);
  // Each of the four passes ends one subscription, ids 1 to 4, which leaves 5 and 6.
  EXPECT_EQ(h.state.subscriptions.size(), 2u);
  EXPECT_FALSE(h.state.fatal);
  EXPECT_EQ(lines(events).find("\"id\":5") != std::string::npos, true);
}

}  // namespace
}  // namespace tovanik::watcher
