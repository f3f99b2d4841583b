/*
 * Exercises the status worker's thread against a fake target and refresher. The thread upgrades
 * the target to a refresher, whose calls land in a Recorder shared with the test. Most tests close
 * the Recorder's gate so the first refresh hangs, queue more work meanwhile, then open the gate
 * and compare the recorded calls with what merging, dropping or stopping should leave.
 */
#include "quarn/core/git/status_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quarn/core/log/logger.h"

namespace quarn_search {
namespace {

using namespace std::chrono_literals;
using Paths = std::set<std::string>;
// Upper bound on each wait, so a lost wake-up or stuck thread fails the test instead of hanging
// it.
constexpr auto kTimeout = 10s;

// What the worker ran, in order: "full" or the sorted paths of a per-path refresh. A gate holds refreshes
// while closed; the target can be made to look gone; its release is awaited.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  // Refreshes that have entered record() and not left it, including one held at the gate.
  int running = 0;
  bool gate_open = true;
  bool gone = false;
  bool released = false;

  // Runs on the worker's thread. The count rises before the gate wait and the call is appended
  // after it, so a held refresh shows in running but not yet in calls. Waiting releases the mutex,
  // which lets the test inspect and change the fields meanwhile.
  void record(std::string call) {
    std::unique_lock lock(mu);
    ++running;
    cv.notify_all();
    cv.wait(lock, [&] { return gate_open; });
    calls.push_back(std::move(call));
    --running;
    cv.notify_all();
  }
  // The predicate runs with mu held, so it reads fields directly and must not lock. Returns false
  // if it still fails at the timeout.
  template <class Pred>
  bool await(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kTimeout, pred);
  }
  void set_gate(bool open) {
    std::lock_guard lock(mu);
    gate_open = open;
    cv.notify_all();
  }
};

class FakeRefresher : public StatusRefresher {
 public:
  explicit FakeRefresher(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  std::expected<void, Error> refresh_full() override {
    r_->record("full");
    return {};
  }
  // The set sorts and removes duplicates, so expected strings do not depend on the order the
  // worker hands paths over: b, a, b gives "a;b;".
  std::expected<void, Error> refresh_paths(std::vector<std::filesystem::path> paths) override {
    Paths sorted;
    for (auto& p : paths) sorted.insert(p.string());
    std::string joined;
    for (auto& p : sorted) joined += p + ";";
    r_->record(joined);
    return std::unexpected(Error::FilePickerMissing{});  // logged and forgotten
  }

 private:
  std::shared_ptr<Recorder> r_;
};

class FakeTarget : public StatusTarget {
 public:
  explicit FakeTarget(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  // Tests keep no reference to the target, so its destruction shows that the worker side has let
  // go of it.
  ~FakeTarget() override {
    std::lock_guard lock(r_->mu);
    r_->released = true;
    r_->cv.notify_all();
  }
  std::unique_ptr<StatusRefresher> upgrade() override {
    std::lock_guard lock(r_->mu);
    if (r_->gone) return nullptr;
    return std::make_unique<FakeRefresher>(r_);
  }

 private:
  std::shared_ptr<Recorder> r_;
};

struct WorkerFixture : ::testing::Test {
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<GitStatusWorker> worker = GitStatusWorker::make(stop);

  void start() { worker->on_workspace_scan(std::make_shared<FakeTarget>(rec)); }
  // Starts the thread and holds it inside its first (full) refresh.
  void start_held() {
    // The gate must close before the start, or the first refresh could finish before the test sees
    // it running.
    rec->set_gate(false);
    start();
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_TRUE(rec->await([&] { return rec->running == 1; }));
  }
  // Here n is a lower bound. With n = 2, the moment after the held call ends has running at 0 but
  // one call, so the wait continues.
  std::vector<std::string> calls_after_release(std::size_t n) {
    rec->set_gate(true);
    EXPECT_TRUE(rec->await([&] { return rec->calls.size() >= n && rec->running == 0; }));
    // The worker clears its busy mark right after the refresh returns.
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (!worker->is_idle() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(worker->is_idle());
    std::lock_guard lock(rec->mu);
    return rec->calls;
  }
  // Needs a started target: without one, released never turns true and the wait times out. Opening
  // the gate lets a held refresh return so the thread can end.
  void TearDown() override {
    worker->signal_shutdown();
    rec->set_gate(true);
    EXPECT_TRUE(rec->await([&] { return rec->released; }));
  }
};

TEST_F(WorkerFixture, PathsBeforeTheFirstScanWait) {
  worker->enqueue_paths({"/b/x", "/b/y"});
  EXPECT_TRUE(worker->is_idle());  // not started, even with paths pending
  start();
  ASSERT_TRUE(rec->await([&] { return !rec->calls.empty() && rec->calls.back() == "full"; }));
  std::lock_guard lock(rec->mu);
  // Either served on their own before the full refresh or absorbed by it.
  EXPECT_TRUE(rec->calls == std::vector<std::string>{"full"} ||
              rec->calls == (std::vector<std::string>{"/b/x;/b/y;", "full"}));
}

TEST_F(WorkerFixture, RequestsDuringARefreshMerge) {
  start_held();
  EXPECT_FALSE(worker->is_idle());  // a refresh runs
  worker->enqueue_paths({"/b/a", "/b/b"});
  worker->enqueue_paths({"/b/b", "/b/c"});
  worker->enqueue_paths({"/b/d"});
  // The three requests become one call, with the repeated /b/b appearing once.
  EXPECT_EQ(calls_after_release(2), (std::vector<std::string>{"full", "/b/a;/b/b;/b/c;/b/d;"}));
}

TEST_F(WorkerFixture, FullRequestAbsorbsPendingPaths) {
  start_held();
  worker->enqueue_paths({"/b/a"});
  worker->request_full_rescan();
  // Paths queued after the full request are absorbed as well, so three requests add a single
  // "full".
  worker->enqueue_paths({"/b/c"});
  EXPECT_EQ(calls_after_release(2), (std::vector<std::string>{"full", "full"}));
}

TEST_F(WorkerFixture, DropPendingForgetsQueuedWork) {
  start_held();
  worker->enqueue_paths({"/b/a"});
  worker->request_full_rescan();
  worker->drop_pending();
  EXPECT_FALSE(worker->is_idle());  // the running refresh goes on
  EXPECT_EQ(calls_after_release(1), (std::vector<std::string>{"full"}));
}

TEST_F(WorkerFixture, RaisedStopRefusesNewWork) {
  start_held();
  stop->store(true);
  worker->enqueue_paths({"/b/a"});
  worker->request_full_rescan();
  // The extra target has its own Recorder, so destroying it cannot set the released flag that
  // TearDown waits for.
  worker->on_workspace_scan(std::make_shared<FakeTarget>(std::make_shared<Recorder>()));  // no second thread
  EXPECT_EQ(calls_after_release(1), (std::vector<std::string>{"full"}));
}

TEST(Worker, EndsOnShutdownOrWhenThePickerIsGone) {
  log::CaptureForTest capture(log::Level::Info);
  for (bool by_shutdown : {true, false}) {
    SCOPED_TRACE(by_shutdown);
    auto rec = std::make_shared<Recorder>();
    auto worker = GitStatusWorker::make(std::make_shared<std::atomic<bool>>(false));
    if (by_shutdown) {
      rec->set_gate(false);
      worker->on_workspace_scan(std::make_shared<FakeTarget>(rec));
      ASSERT_TRUE(rec->await([&] { return rec->running == 1; }));
      worker->signal_shutdown();
      worker->enqueue_paths({"/b/pending"});  // not served: the thread ends at its next wake-up
      // Shutdown makes the worker report idle even though its refresh is still held at the gate.
      EXPECT_TRUE(worker->is_idle());
      rec->set_gate(true);
    } else {
      // Set without the lock because the worker's thread has not been started yet.
      rec->gone = true;
      worker->on_workspace_scan(std::make_shared<FakeTarget>(rec));
    }
    ASSERT_TRUE(rec->await([&] { return rec->released; }));
    std::lock_guard lock(rec->mu);
    // Shutdown leaves the one held refresh; a target that is gone yields none, so the list is
    // empty.
    EXPECT_EQ(rec->calls, (std::vector<std::string>(by_shutdown ? 1 : 0, "full")));
  }
  int stopped = 0;
  for (const auto& l : capture.lines()) stopped += l.find("git-status worker stopped") != std::string::npos;
  EXPECT_EQ(stopped, 2);
}

}  // namespace
}  // namespace quarn_search
