/*
 * Checks how requests and watcher results change the state and what the batch then reports. The
 * handler tests pass requests or results straight to a Harness, end the batch with take_output,
 * and compare the event lines, often along with the update calls the fake watcher recorded. The
 * loop tests queue their messages in a Channel before run_batches starts, so no second thread is
 * needed. The others exercise the bounded channel, the request reader over a pipe and the
 * open-file calculation on their own.
 */
#include "watcher/main_loop.h"

#include "watcher/batch_update.h"
#include "watcher/change_events.h"
#include "watcher/open_file_limit.h"
#include "watcher/request_reader.h"
#include "watcher/tests/fake_watcher.h"

#include "common/testing/temp_tree.h"

#include <gtest/gtest.h>

#include <climits>
#include <sys/resource.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace tovanik::watcher {
namespace {

using namespace testing;
using platform::fswatch::Event;
using platform::fswatch::EventKind;

// Planning of watches also happens inside finish_batch, so the fake watcher's calls for a batch
// can be checked only after this returns.
std::string take_output(Harness& h) {
  std::string out;
  for (const auto& e : finish_batch(h.state)) append_event_line(out, e);
  return out;
}

TEST(HandleWatch, RefusedRequestsLeaveNoTrace) {
  const common::testing::TempTree dir("watcher-test");
  const std::string file = dir.root().string() + "/f";
  // The temporary stream closes at the end of this statement, so the file exists before it is used
  // as a folder that must be refused.
  std::ofstream(file) << "x";
  Harness h;
  handle_watch(h.state, {1, "/nonexistent/x", true, true});
  handle_watch(h.state, {2, file, true, true});
  // The explicit length keeps the NUL and what follows it; without it the string would end at
  // "/tmp", which is normally a real folder. This refusal has no errno, so its error line carries
  // no code.
  handle_watch(h.state, {3, std::string("/tmp\0/x", 7), true, true});
  EXPECT_EQ(take_output(h),
            "{\"type\":\"error\",\"id\":1,\"code\":\"ENOENT\",\"message\":\"cannot watch /nonexistent/x: No such file "
            "or directory (os error 2)\"}\n"
            "{\"type\":\"error\",\"id\":2,\"code\":\"ENOTDIR\",\"message\":\"cannot watch " + file + ": not a folder\"}\n"
            "{\"type\":\"error\",\"id\":3,\"message\":\"cannot watch /tmp\\u0000/x: file name contained an unexpected NUL byte\"}\n");
  EXPECT_TRUE(h.state.subscriptions.empty());
  // A batch made only of refusals must not reach the watcher at all.
  EXPECT_TRUE(h.fake->calls.empty());
}

TEST(HandleWatch, SymbolicLinkAndRepeatedIdShareOneFolder) {
  const common::testing::TempTree dir("watcher-test");
  const std::string real = dir.root().string() + "/real";
  std::filesystem::create_directory(real);
  std::filesystem::create_directory_symlink(real, dir.root().string() + "/link");
  // The temporary directory may itself lie behind a symbolic link, so the expected folder is
  // resolved too. With a null buffer realpath allocates the result, which has to be freed after it
  // is copied.
  char* canon = ::realpath(real.c_str(), nullptr);
  const std::string folder = canon;
  std::free(canon);

  Harness h;
  // The link and the trailing "/." both resolve to the real folder, so this request and the next
  // one share a single entry in folders.
  handle_watch(h.state, {2, dir.root().string() + "/link/.", false, false});
  handle_watch(h.state, {1, real, true, false});
  handle_watch(h.state, {1, "/somewhere/else", false, false});  // id in use: ignored
  // Started lines come in id order, not in request order: 2 was asked for first but 1 is written
  // first. The reused id adds no line, not even an error.
  EXPECT_EQ(take_output(h), "{\"type\":\"started\",\"id\":1}\n{\"type\":\"started\",\"id\":2}\n");
  ASSERT_EQ(h.fake->calls.size(), 1u);
  // One recursive subscriber is enough to make the shared watch recursive, so a single operation
  // serves both ids.
  EXPECT_EQ(h.fake->calls[0], (std::vector<WatchOp>{WatchOp::watch(folder, Mode::recursive)}));
  EXPECT_EQ(h.state.folders.size(), 1u);
}

TEST(HandleClose, WatchThenCloseInOneBatchProducesNothing) {
  const common::testing::TempTree dir("watcher-test");
  Harness h;
  handle_watch(h.state, {5, dir.root().string(), false, false});
  // The close takes back the folder entry and the pending start before the batch is planned, so
  // neither an event nor a watcher call results.
  handle_close(h.state, {5});
  handle_close(h.state, {6});  // unknown: ignored
  EXPECT_EQ(take_output(h), "");
  EXPECT_TRUE(h.fake->calls.empty());
  EXPECT_TRUE(h.state.folders.empty());
}

TEST(WatcherResults, Rescan) {
  Harness h;
  h.subscribe(1, "/a", false);
  h.subscribe(2, "/a/b", true);
  h.subscribe(3, "/c", false);
  take_output(h);
  const size_t calls = h.fake->calls.size();
  // A rescan affects the folders on the path's line (above it and below it); only its first path counts.
  handle_watcher_result(h.state, Event{EventKind::other, {"/a/b/deep", "/c/x"}, true});
  handle_watcher_result(h.state, Event{EventKind::other, {"/a/b"}, true});  // no second "lost"
  EXPECT_EQ(take_output(h),
            "{\"type\":\"lost\",\"id\":1}\n{\"type\":\"lost\",\"id\":2}\n"
            "{\"type\":\"started\",\"id\":1}\n{\"type\":\"started\",\"id\":2}\n");
  EXPECT_EQ(h.fake->calls.size(), calls);  // planning found nothing to change

  // Without a path there is no way to tell what was missed, so every subscription is told lost and
  // then started again.
  handle_watcher_result(h.state, Event{EventKind::other, {}, true});
  EXPECT_EQ(take_output(h),
            "{\"type\":\"lost\",\"id\":1}\n{\"type\":\"lost\",\"id\":2}\n{\"type\":\"lost\",\"id\":3}\n"
            "{\"type\":\"started\",\"id\":1}\n{\"type\":\"started\",\"id\":2}\n{\"type\":\"started\",\"id\":3}\n");
}

TEST(WatcherResults, Errors) {
  Harness h;
  h.subscribe(1, "/a", true);
  h.subscribe(2, "/a/b", false);
  h.subscribe(3, "/c", false);
  take_output(h);
  // An interrupted call is dropped silently, so the diagnostic lines checked below hold only the
  // second error.
  handle_watcher_result(h.state, Error{ErrorKind::io, EINTR, {}, {}});
  // A generic error that names a path is only a diagnostic: no subscription ends and the state
  // does not become fatal.
  handle_watcher_result(h.state, Error{ErrorKind::generic, 0, "odd", {"/x"}});
  EXPECT_EQ(h.stderr_lines, std::vector<std::string>{"the file watcher: odd about [\"/x\"]"});
  // Limit reached at /a/b/new: the recursive /a and /a/b itself, not /c.
  handle_watcher_result(h.state, Error{ErrorKind::limit_reached, 0, {}, {"/a/b/new"}});
  EXPECT_EQ(take_output(h),
            "{\"type\":\"error\",\"id\":1,\"code\":\"WATCH_LIMIT\",\"message\":\"the system's limit on watched "
            "folders is reached at /a\"}\n");
  // The limit error before this ended id 1 only, so 2 and 3 are still subscribed. This one carries
  // no path and therefore ends both, each with its own folder in the message.
  handle_watcher_result(h.state, Error{ErrorKind::limit_reached, 0, {}, {}});
  EXPECT_EQ(take_output(h),
            "{\"type\":\"error\",\"id\":2,\"code\":\"WATCH_LIMIT\",\"message\":\"the system's limit on watched "
            "folders is reached at /a/b\"}\n"
            "{\"type\":\"error\",\"id\":3,\"code\":\"WATCH_LIMIT\",\"message\":\"the system's limit on watched "
            "folders is reached at /c\"}\n");
  EXPECT_FALSE(h.state.fatal);
  // The same kind of error without a path concerns the whole watcher, so it is fatal. The limit
  // errors above must not be.
  handle_watcher_result(h.state, Error{ErrorKind::generic, 0, "stream died", {}});
  EXPECT_EQ(h.state.fatal, "the file watcher's system watch failed: stream died");
}

TEST(WatcherResults, GoneFolderReportsItsLastChangeThenEnds) {
  Harness h;
  h.subscribe(1, "/w", true, true);
  h.subscribe(2, "/w/sub", false, true);
  h.subscribe(3, "/other", false);
  take_output(h);
  handle_watcher_result(h.state, Event{EventKind::created, {"/w/sub/f"}, false});
  // The folder's own removal counts as a change too, so "sub" joins the names of both subscribers.
  // Id 2 gets its pending change just before its error, so the last names are not lost, and id 1
  // goes on with an ordinary change.
  handle_watcher_result(h.state, Event{EventKind::folder_gone, {"/w/sub"}, false});
  EXPECT_EQ(take_output(h),
            "{\"type\":\"change\",\"id\":2,\"names\":[\"f\",\"sub\"]}\n"
            "{\"type\":\"error\",\"id\":2,\"code\":\"ENOENT\",\"message\":\"/w/sub was removed or moved\"}\n"
            "{\"type\":\"change\",\"id\":1,\"names\":[\"sub/f\",\"sub\"]}\n");
  EXPECT_TRUE(h.state.subscriptions.contains(1));
  EXPECT_FALSE(h.state.subscriptions.contains(2));

  // A watched root that goes away: its stale watch is dropped, and a new subscription made after the event
  // in the same batch gets a fresh watch.
  const size_t before = h.fake->calls.size();
  handle_watcher_result(h.state, Event{EventKind::folder_gone, {"/other"}, false});
  h.subscribe(4, "/other", false);
  EXPECT_EQ(take_output(h),
            "{\"type\":\"change\",\"id\":3}\n"
            "{\"type\":\"error\",\"id\":3,\"code\":\"ENOENT\",\"message\":\"/other was removed or moved\"}\n"
            "{\"type\":\"started\",\"id\":4}\n");
  // The removal and the new watch must arrive as two separate update calls, in this order.
  ASSERT_EQ(h.fake->calls.size(), before + 2);
  EXPECT_EQ(h.fake->calls[before], (std::vector<WatchOp>{WatchOp::unwatch("/other")}));
  EXPECT_EQ(h.fake->calls[before + 1], (std::vector<WatchOp>{WatchOp::watch("/other", Mode::non_recursive)}));
}

TEST(RunBatches, EndOfInputDropsTheLastBatch) {
  const common::testing::TempTree dir("watcher-test");
  Harness h;
  Channel channel;
  std::string written;
  channel.send_request(WatchRequest{1, dir.root().string(), false, false});
  // This error would be fatal, but the end of input queued after it wins: no started line is
  // written and no diagnostic appears.
  channel.forward_watcher_result(Error{ErrorKind::generic, 0, "fatal", {}});
  channel.send_input_closed();
  const auto end = run_batches(channel, h.state, [&](std::string_view s) {
    written += s;
    return true;
  });
  EXPECT_EQ(end, LoopEnd::input_closed);
  EXPECT_EQ(written, "");
  EXPECT_TRUE(h.stderr_lines.empty());
}

TEST(RunBatches, FatalSuppressesTheBatchAndOutputFailureEnds) {
  const common::testing::TempTree dir("watcher-test");
  {
    Harness h;
    Channel channel;
    std::string written;
    channel.send_request(WatchRequest{1, dir.root().string(), false, false});
    channel.forward_watcher_result(Error{ErrorKind::generic, 0, "first", {}});
    // Of two fatal errors in one batch, the later one supplies the diagnostic text.
    channel.forward_watcher_result(Error{ErrorKind::generic, 0, "second", {}});
    // The comma expression appends the text and then reports success to the loop.
    EXPECT_EQ(run_batches(channel, h.state, [&](std::string_view s) { return written += s, true; }), LoopEnd::fatal);
    EXPECT_EQ(written, "");
    EXPECT_EQ(h.stderr_lines, std::vector<std::string>{"the file watcher's system watch failed: second"});
  }
  {
    Harness h;
    Channel channel;
    channel.send_request(WatchRequest{1, dir.root().string(), false, false});
    // No end of input is queued here, so the false returned by the callback is what has to end the
    // loop.
    EXPECT_EQ(run_batches(channel, h.state, [](std::string_view) { return false; }), LoopEnd::output_failed);
  }
}

// With room for 8, the first 8 of 20 events are kept and the other 12 collapse into one rescan
// event. That rescan comes on top of the capacity, so 9 messages are received.
TEST(Channel, FullChannelTurnsDroppedResultsIntoOneRescan) {
  Channel channel(8);
  for (int i = 0; i < 20; ++i) channel.forward_watcher_result(Event{EventKind::created, {"/w/" + std::to_string(i)}, false});
  int plain = 0, rescans = 0;
  while (auto m = channel.try_receive()) {
    const auto& event = std::get<Event>(std::get<platform::fswatch::Result>(*m));
    event.rescan ? ++rescans : ++plain;
  }
  EXPECT_EQ(plain, 8);
  EXPECT_EQ(rescans, 1);
}

TEST(RequestReader, SendsRequestsThenOneInputClosed) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The two blank lines are skipped without complaint. Id 0, the empty directory, "not json" and
  // the stray byte give the four complaints, and the last line counts although no newline ends it.
  const std::string input =
      "\n \t\r\n{\"op\":\"close\",\"id\":7}\r\n{\"op\":\"close\",\"id\":0}\n{\"op\":\"watch\",\"id\":1,\"directory\":\"\","
      "\"recursive\":true,\"names\":true}\nnot json\n\xff\n[\"close\",8]";
  ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // Closing the write end gives the reader its end of file; with it open, read_requests would wait
  // for more input.
  close(fds[1]);
  Channel channel;
  std::vector<std::string> complaints;
  read_requests(fds[0], channel, [&](std::string_view l) { complaints.emplace_back(l); });
  close(fds[0]);
  EXPECT_EQ(complaints, std::vector<std::string>(4, std::string(kComplaint)));
  std::vector<uint64_t> closes;
  bool closed = false;
  while (auto m = channel.try_receive()) {
    ASSERT_FALSE(closed) << "nothing may follow the input-closed message";
    if (std::holds_alternative<InputClosed>(*m)) closed = true;
    else closes.push_back(std::get<CloseRequest>(std::get<Wire>(*m)).id);
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(closes, (std::vector<uint64_t>{7, 8}));
}

// The result is the smaller of the second and third arguments, and is given only if it exceeds the
// first. A third argument that is absent, zero or negative is ignored. With 1024, 4096 and 512 the
// smaller value is 512, which would be a reduction, so there is no target.
TEST(OpenFileTarget, Table) {
  const uint64_t unlimited = RLIM_INFINITY;
  EXPECT_EQ(open_file_target(1024, 4096, 1048576), 4096u);
  EXPECT_EQ(open_file_target(1024, unlimited, 1048576), 1048576u);
  EXPECT_EQ(open_file_target(1024, 4096, std::nullopt), 4096u);
  EXPECT_EQ(open_file_target(1024, 4096, 0), 4096u);
  EXPECT_EQ(open_file_target(1024, 4096, -5), 4096u);
  EXPECT_EQ(open_file_target(4096, 4096, 1048576), std::nullopt);
  EXPECT_EQ(open_file_target(1024, 4096, 512), std::nullopt);
}

}  // namespace
}  // namespace tovanik::watcher
