// The writer's state machine driven synchronously: a settable clock, scan jobs captured instead of run, and
// results fed back as commands.
#include "quarn/core/picker/writer/index_loop.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "quarn/core/log/logger.h"
#include "quarn/core/picker/tests/picker_harness.h"

namespace quarn_search {
namespace {

using namespace std::chrono_literals;
using common::testing::TempTree;

// Time stands still unless a test calls advance(), so a deadline can be compared for equality with
// a moment read earlier. It starts 1000 hours past the epoch, which keeps it distinct from a
// default-constructed TimePoint.
class FakeClock final : public WriterClock {
 public:
  TimePoint now() const override { return now_; }
  void advance(std::chrono::nanoseconds d) { now_ += d; }
  TimePoint now_ = TimePoint{} + 1000h;
};

// Stands in for the worker side: a queued job is only stored, and the test later plays the worker
// by sending the matching WalkResult, PostScanResult or ScanEnded to the loop. Holding a job also
// keeps alive what it owns, such as the post-scan snapshot.
class CapturedJobs final : public ScanJobs {
 public:
  void queue_scan(ScanJob job) override {
    if (throw_on_scan) throw std::runtime_error("scan queue broke");
    scans.push_back(std::move(job));
  }
  void spawn_post_scan(PostScanJob job) override { post_scans.push_back(std::move(job)); }
  std::vector<ScanJob> scans;
  std::vector<PostScanJob> post_scans;
  bool throw_on_scan = false;
};

// Gives a non-null index with no filter in it, since the tests only ask whether an index was
// installed, not what it contains.
class MarkerIndex final : public ContentIndex {
 public:
  const bigram::BigramFilter* bigram_filter() const override { return nullptr; }
};

// A snapshot with the given counters and no items (enough for commit, tiers and schedule decisions).
std::unique_ptr<IndexSnapshot> snapshot_with(std::size_t live_files, bool repository = false) {
  auto s = std::make_unique<IndexSnapshot>();
  // The count is set directly and no item backs it, so thresholds near a million files are reached
  // without creating any.
  s->live_file_count = live_files;
  s->automatic_budget = true;
  // A repository record changes the rescan interval: at 1000000 live files it is 30s with the
  // record and 300s without.
  if (repository) s->repository = RepositoryRecord{"/r", "/r/.git", std::nullopt, std::nullopt};
  return s;
}

// Calls the loop's handlers directly on the test thread, so each handle() has finished when it
// returns and its effects can be checked at once. The usual course is install(), then walk_done()
// for the commit, then ScanEnded; complete_scan() does the last two in one call.
class IndexLoopTest : public ::testing::Test {
 protected:
  IndexLoopTest() {
    testing::isolate_git(t_);
    env_.clock = clock_;
    env_.jobs = jobs_;
    // Refuses to start a thread, so no second loop can take commands while the test drives loop_
    // by hand.
    env_.start_thread = [](std::function<void()>) -> std::expected<void, Error> {
      return std::unexpected(Error::ThreadStart{IoError::custom("the loop runs on the test thread")});
    };
    shared_.emplace(SharedFilePicker::make(env_));
    // The loop gets a weak handle, which leaves shared_ as the fixture's owning handle to the
    // picker state.
    loop_.emplace(shared_->weaken(), env_);
  }
  // Jobs the test never ran hold the picker, whose environment holds this job list: drop them.
  ~IndexLoopTest() override {
    jobs_->scans.clear();
    jobs_->post_scans.clear();
  }

  // Installs a picker for a fresh directory; returns its generation. The first scan is queued.
  std::uint64_t install(FilePickerOptions o = {}) {
    // A counter gives every install its own directory: base1, base2 and so on, even within one
    // test.
    o.base_path = t_.dir("base" + std::to_string(++bases_)).string();
    auto built = FilePicker::build(*shared_, {}, o, {});
    EXPECT_TRUE(built);
    // Read before the picker is moved into the NewPicker command; afterwards built no longer holds
    // it.
    const std::uint64_t gen = (*built)->generation();
    auto [ack, ack_rx] = picker::writer::oneshot<bool>();
    ScanConfig config;
    config.content_indexing = o.content_indexing;
    config.watch = o.watch;
    EXPECT_TRUE(loop_->handle(picker::writer::NewPicker{std::move(*built), std::move(ack), {}, o.mode, config}));
    // The handler has already run on this thread, so the answer is there and the wait does not
    // block.
    EXPECT_EQ(ack_rx.wait(), std::optional<bool>(true));
    return gen;
  }
  // Needs at least one captured scan, because back() on an empty vector is undefined. With a
  // watcher start pending, no scan is there yet.
  std::uint64_t last_scan_id() const { return jobs_->scans.back().scan_id; }
  void walk_done(std::uint64_t gen, std::unique_ptr<IndexSnapshot> s) {
    // Always uses the newest scan's id, so a stale result has to be built by hand with an id saved
    // earlier.
    loop_->handle(picker::writer::WalkResult{std::move(s), gen, last_scan_id()});
  }
  // Commit, post-scan job finished, scan ended: one whole scan.
  void complete_scan(std::uint64_t gen, std::size_t live_files = 10) {
    // Saved first because ending this scan may queue the next one, after which last_scan_id()
    // names a different scan.
    const std::uint64_t id = last_scan_id();
    walk_done(gen, snapshot_with(live_files));
    // Dropping the snapshot is what a finished job does. No PostScanResult is sent, so a scan
    // completed this way installs no content index. The walk must have been committed, or there is
    // no post-scan job to reach.
    jobs_->post_scans.back().snapshot.reset();
    loop_->handle(picker::writer::ScanEnded{gen, id});
  }
  ScanPhase phase() const { return loop_->state()->phase; }
  // Returns a reference that is valid only while guard_ holds the read side of the slot. Call
  // release_picker() before giving the loop a command that changes the picker: the handler runs on
  // this same thread and could not get write access past its own guard.
  const FilePicker& picker() {
    // The old guard must go first, since emplace() evaluates read() before it destroys the
    // previous value and the thread would hold two read guards for a moment.
    guard_.reset();
    guard_.emplace(shared_->inner()->picker.read());
    return **guard_;
  }
  void release_picker() { guard_.reset(); }

  TempTree t_;
  int bases_ = 0;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<CapturedJobs> jobs_ = std::make_shared<CapturedJobs>();
  WriterEnv env_;
  std::optional<SharedFilePicker> shared_;
  std::optional<IndexLoop> loop_;
  // Declared last, so it is destroyed first and the read guard is gone before the loop and the
  // shared state are torn down.
  std::optional<PickerSlot::ReadGuard> guard_;
};

// Follows the signals through one scan. walk_active falls at the commit, post_scan_snapshot falls
// when the job lets go of its snapshot, and scanning stays up until ScanEnded.
TEST_F(IndexLoopTest, ScanRunsWalkCommitPostScanAndEnds) {
  FilePickerOptions o;
  o.content_indexing = true;
  const auto gen = install(o);
  ASSERT_EQ(jobs_->scans.size(), 1u);
  EXPECT_EQ(phase(), ScanPhase::Walking);
  EXPECT_TRUE(picker().signals().scanning->load());
  EXPECT_TRUE(picker().signals().walk_active->load());
  release_picker();

  const auto id = last_scan_id();
  walk_done(gen, snapshot_with(3));
  EXPECT_EQ(phase(), ScanPhase::PostScan);
  ASSERT_EQ(jobs_->post_scans.size(), 1u);
  // The reference stays valid because nothing else is pushed to post_scans in this test; another
  // push could move the elements.
  PostScanJob& job = jobs_->post_scans[0];
  EXPECT_EQ(job.generation, gen);
  EXPECT_EQ(job.scan_id, id);
  EXPECT_TRUE(job.content_indexing);
  ASSERT_TRUE(job.snapshot);
  EXPECT_EQ(picker().sync().live_file_count, 3u);
  EXPECT_FALSE(picker().signals().walk_active->load());
  EXPECT_TRUE(picker().signals().post_scan_snapshot->load());
  release_picker();

  // The index is accepted while the job still holds its snapshot, so installing it does not depend
  // on the snapshot's release.
  loop_->handle(picker::writer::PostScanResult{std::make_unique<MarkerIndex>(), gen, id});
  EXPECT_NE(picker().sync().bigram, nullptr);
  release_picker();
  // No command passes through the loop between this reset and the check below: the signal is tied
  // to the lifetime of the snapshot handle itself.
  job.snapshot.reset();
  EXPECT_FALSE(picker().signals().post_scan_snapshot->load());
  release_picker();
  loop_->handle(picker::writer::ScanEnded{gen, id});
  EXPECT_EQ(phase(), ScanPhase::Idle);
  EXPECT_FALSE(picker().signals().scanning->load());
  // Watching was not requested: the published status is Off.
  EXPECT_EQ(picker().signals().watcher_status->load(), static_cast<std::uint8_t>(WatcherStatus::Off));
}

// A result counts only if both its generation and its scan id match the current scan. Each case
// gets one of the two right and the other wrong, first while walking and then in the post-scan
// phase.
TEST_F(IndexLoopTest, StaleGenerationsAndScanIdsAreIgnored) {
  const auto gen = install();
  const auto id = last_scan_id();
  struct Case {
    const char* name;
    std::uint64_t gen, id;
  };
  for (const Case& c : {Case{"old scan id", gen, id + 7}, Case{"other generation", gen + 1000, id}}) {
    SCOPED_TRACE(c.name);
    loop_->handle(picker::writer::WalkResult{snapshot_with(99), c.gen, c.id});
    EXPECT_EQ(phase(), ScanPhase::Walking);
    // The stale snapshot carries 99 files, so a count still at 0 shows that it was not committed.
    EXPECT_EQ(picker().sync().live_file_count, 0u);
    release_picker();
  }
  // The genuine result is still accepted, so the ignored ones did not use up the walk.
  walk_done(gen, snapshot_with(1));
  ASSERT_EQ(phase(), ScanPhase::PostScan);
  for (const Case& c : {Case{"old scan id", gen, id + 7}, Case{"other generation", gen + 1000, id}}) {
    SCOPED_TRACE(c.name);
    loop_->handle(picker::writer::PostScanResult{std::make_unique<MarkerIndex>(), c.gen, c.id});
    // A stale end must not move the phase to Idle, or the loop would take the running post-scan
    // work as finished.
    loop_->handle(picker::writer::ScanEnded{c.gen, c.id});
    EXPECT_EQ(phase(), ScanPhase::PostScan);
    EXPECT_EQ(picker().sync().bigram, nullptr);
    release_picker();
  }
}

TEST_F(IndexLoopTest, NewPickerDuringAWalkDropsTheOldScansResults) {
  const auto old_gen = install();
  const auto old_id = last_scan_id();
  const auto gen = install();
  EXPECT_NE(gen, old_gen);
  EXPECT_GT(last_scan_id(), old_id);  // the scan counter carries over
  // This walk was valid when it was queued. Committing it now would put the old directory's 5
  // files into the new picker.
  loop_->handle(picker::writer::WalkResult{snapshot_with(5), old_gen, old_id});
  EXPECT_EQ(phase(), ScanPhase::Walking);
  EXPECT_EQ(picker().generation(), gen);
  EXPECT_EQ(picker().sync().live_file_count, 0u);
}

TEST_F(IndexLoopTest, ExplicitRescansJoinAndReleaseTheirWaitersWhenTheRescanStarts) {
  const auto gen = install();
  // A copy of the shared counter, so it can be read without holding the picker's guard. Each
  // RescanWaiter built on it counts as one until it is released.
  auto pending = picker().signals().pending_rescans;
  release_picker();
  log::CaptureForTest capture(log::Level::Debug);
  for (int i = 0; i < 3; ++i) {
    auto [tx, rx] = picker::writer::oneshot<bool>();
    picker::writer::RescanRequest req{std::move(tx), gen, RescanWaiter(pending), true, RescanReason::Explicit};
    loop_->handle(std::move(req));
    // False means that the request did not start a scan by itself; it is still remembered, as the
    // counter of 3 shows.
    EXPECT_EQ(rx.wait(), std::optional<bool>(false));  // a scan is in flight
  }
  EXPECT_EQ(pending->load(), 3u);
  const auto lines = capture.lines();
  const auto joined = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("Full rescan pending") != std::string::npos && l.find("joined=true") != std::string::npos;
  });
  // The first request creates the pending rescan and only the second and third join it, so three
  // requests give two joined lines.
  EXPECT_EQ(joined, 2);

  const std::size_t scans_before = jobs_->scans.size();
  complete_scan(gen);
  // One rescan starts when the scan ends, and every waiter is released.
  EXPECT_EQ(jobs_->scans.size(), scans_before + 1);
  EXPECT_EQ(phase(), ScanPhase::Walking);
  // The waiters are let go when the rescan starts, not when it finishes: the phase is already
  // Walking and the new walk has no result yet.
  EXPECT_EQ(pending->load(), 0u);

  // A request for another picker is refused and its waiter released at once.
  auto [tx, rx] = picker::writer::oneshot<bool>();
  loop_->handle(picker::writer::RescanRequest{std::move(tx), gen + 99, RescanWaiter(pending), true,
                                             RescanReason::Explicit});
  EXPECT_EQ(rx.wait(), std::optional<bool>(false));
  // The waiter built for the refused request was dropped with it, so the count is back at 0 with
  // no scan having to run.
  EXPECT_EQ(pending->load(), 0u);
}

TEST_F(IndexLoopTest, DeferredRescanComesDueOneIntervalAfterTheScanEnded) {
  const auto gen = install();
  complete_scan(gen);
  // The clock has not moved since complete_scan(), so this is exactly the time the loop noted for
  // the end of the scan.
  const auto ended = clock_->now();
  // Not immediate, with neither a reply channel nor a waiter: the request is only stored, and its
  // due time is the scan's end plus the interval, here 30s.
  loop_->handle(picker::writer::RescanRequest{{}, gen, std::nullopt, false, RescanReason::OverflowCapacity});
  EXPECT_EQ(phase(), ScanPhase::Idle);
  auto wait = loop_->prepare();
  ASSERT_TRUE(wait.deadline);
  EXPECT_EQ(*wait.deadline, ended + 30s);

  clock_->advance(29s);
  // Calling this early is harmless: at 29s nothing is due and the request stays pending.
  loop_->on_deadline();
  EXPECT_EQ(phase(), ScanPhase::Idle);
  clock_->advance(1s);
  log::CaptureForTest capture;
  // At exactly 30s the rescan starts, so the due time itself counts as reached.
  loop_->on_deadline();
  EXPECT_EQ(phase(), ScanPhase::Walking);
  const auto lines = capture.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("Starting a full rescan") != std::string::npos && l.find("reasons=\"overflow_capacity\"") != std::string::npos;
  }));
}

// The limit is inclusive: 1000000 files without a repository give 300s, while 999999 give 30s. A
// repository keeps the short interval even at the limit.
TEST_F(IndexLoopTest, RescanIntervalDependsOnTreeSizeAndRepository) {
  struct Case {
    std::size_t live;
    bool repository;
    std::chrono::nanoseconds interval;
  };
  for (const Case& c : {Case{1000000, false, 300s}, Case{999999, false, 30s}, Case{1000000, true, 30s}}) {
    SCOPED_TRACE(c.live);
    // Each case replaces the picker of the one before, whose scan was left in its post-scan phase.
    const auto gen = install();
    walk_done(gen, snapshot_with(c.live, c.repository));
    EXPECT_EQ(rescan_interval_of(picker()), c.interval);
    release_picker();
  }
  FilePickerOptions o;
  o.rescan_interval = 5s;
  install(o);
  // No walk was committed for this picker, and its count of 0 would otherwise give 30s, so the 5s
  // can only come from the option.
  EXPECT_EQ(rescan_interval_of(picker()), 5s);
}

// The tiers shrink as the tree grows, with inclusive upper bounds: 10000 files get the largest
// limits here, 50000 the middle ones, and one file more drops to the smallest. The third limit is
// the same in all three rows.
TEST_F(IndexLoopTest, CommitSetsTheCacheBudgetTierByLiveFiles) {
  struct Case {
    std::size_t live;
    ContentCacheLimits limits;
  };
  for (const Case& c : {Case{50001, {5000, 134217728, 10485760}}, Case{50000, {10000, 268435456, 10485760}},
                        Case{10000, {30000, 536870912, 10485760}}}) {
    SCOPED_TRACE(c.live);
    const auto gen = install();
    walk_done(gen, snapshot_with(c.live));
    EXPECT_EQ(picker().cache_budget()->limits, c.limits);
    release_picker();
  }
  FilePickerOptions explicit_budget;
  explicit_budget.cache_budget = ContentCacheLimits{7, 8, 9};
  const auto gen = install(explicit_budget);
  // By its count of 60000 this tree would fall in the smallest tier, so keeping 7, 8 and 9 shows
  // that limits given in the options win over the automatic choice.
  walk_done(gen, snapshot_with(60000));
  EXPECT_EQ(picker().cache_budget()->limits, (ContentCacheLimits{7, 8, 9}));
}

// Rebuilds are spaced by their start times. The first failure has no earlier rebuild to keep away
// from, so its retry is immediate; the second must wait until 30s after that retry began.
TEST_F(IndexLoopTest, FailedFirstWalkIsRetriedAndFailedRescansOneIntervalAfterTheirStart) {
  const auto gen = install();
  log::CaptureForTest capture;
  // The handler queues the retry itself: the second scan appears without prepare() or
  // on_deadline() being called.
  loop_->handle(picker::writer::WalkResult{std::unexpected(Error::WalkFailed{"boom"}), gen, last_scan_id()});
  // The retry starts at once (the first scheduled rebuild).
  EXPECT_EQ(jobs_->scans.size(), 2u);
  EXPECT_EQ(phase(), ScanPhase::Walking);
  const auto lines = capture.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("reasons=\"index_update_rejected\"") != std::string::npos;
  }));
  // It fails again: the next attempt waits one interval after the previous rebuild started.
  const auto started = clock_->now();
  loop_->handle(picker::writer::WalkResult{std::unexpected(Error::WalkFailed{"boom"}), gen, last_scan_id()});
  EXPECT_EQ(phase(), ScanPhase::Idle);
  auto wait = loop_->prepare();
  ASSERT_TRUE(wait.deadline);
  EXPECT_EQ(*wait.deadline, started + 30s);
}

TEST_F(IndexLoopTest, CancelledPickerDiscardsItsWalkResult) {
  const auto gen = install();
  // Generation and scan id still match, so the flag alone makes the loop drop the result. It is a
  // shared atomic and can be set through a read guard.
  picker().signals().cancelled->store(true);
  release_picker();
  log::CaptureForTest capture;
  walk_done(gen, snapshot_with(4));
  // Unlike a failed walk, a cancelled one goes to Idle and is not retried at once.
  EXPECT_EQ(phase(), ScanPhase::Idle);
  EXPECT_EQ(picker().sync().live_file_count, 0u);
  release_picker();
  const auto lines = capture.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("scan cancelled between walk and commit, discarding") != std::string::npos;
  }));
}

// After a panic the state of the running walk is given up: a new scan id is issued, so a late
// result of the old walk no longer matches and cannot be committed.
TEST_F(IndexLoopTest, RecoveryAfterAPanicAbandonsTheWalkAndSchedulesARebuild) {
  const auto gen = install();
  const auto id = last_scan_id();
  loop_->recover_from_panic();
  EXPECT_EQ(phase(), ScanPhase::Walking);  // the rebuild started at once
  EXPECT_GT(last_scan_id(), id);
  // The start time is recorded for this rebuild too, so a second one soon after would be held back
  // by the interval.
  EXPECT_TRUE(loop_->state()->rescans.last_rebuild_start);
  // The abandoned walk's result is ignored.
  loop_->handle(picker::writer::WalkResult{snapshot_with(8), gen, id});
  EXPECT_EQ(phase(), ScanPhase::Walking);
}

// This fixture sets no start_watcher in its environment, so no handle ever arrives. The status
// stays at FirstScan during the scan and turns to Failed only once the scan ends; watcher_ready
// stays false.
TEST_F(IndexLoopTest, WatchRequestedWithoutAWatcherLayerShowsFirstScanThenFailed) {
  FilePickerOptions o;
  o.watch = true;
  const auto gen = install(o);
  EXPECT_EQ(picker().signals().watcher_status->load(), static_cast<std::uint8_t>(WatcherStatus::FirstScan));
  release_picker();
  complete_scan(gen);
  EXPECT_EQ(picker().signals().watcher_status->load(), static_cast<std::uint8_t>(WatcherStatus::Failed));
  EXPECT_FALSE(picker().signals().watcher_ready->load());
}

TEST(PendingRescanTest, ScheduledRebuildsStayOneIntervalApart) {
  const auto t0 = WriterTime{} + 5h;
  PendingRescan p;
  p.schedule_rebuild(t0, 30s, false);
  // No rebuild has started yet, so the deadline is the time passed in.
  EXPECT_EQ(p.request->deadline, t0);
  // Cleared as if the rebuild had been started, so the next call begins with no request instead of
  // meeting the first one.
  p.request.reset();
  p.last_rebuild_start = t0;
  log::CaptureForTest capture;
  p.schedule_rebuild(t0 + 1s, 30s, true);
  // Counted from the last start, not from the call: asked at t0 + 1s with a 30s interval, it gives
  // t0 + 30s and not t0 + 31s.
  EXPECT_EQ(p.request->deadline, t0 + 30s);
  EXPECT_TRUE(p.request->rebuild);
  const auto lines = capture.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("Rebuilding the index one rescan interval after the last rebuild started") != std::string::npos;
  }));
  // Due time: the earliest of immediate (now), deferred (end + interval) and the deadline.
  p.join(RescanReason::Explicit, false, std::nullopt);
  p.last_scan_end = t0;
  // The interval passed here is 10s. The deferred part is due at t0 + 10s and the rebuild's
  // deadline at t0 + 30s, so the deferred part wins.
  EXPECT_EQ(p.due(t0 + 2s, 10s), t0 + 10s);
  p.join(RescanReason::Explicit, true, std::nullopt);
  // Once an immediate request has joined, the answer is the passed time, t0 + 2s, which is earlier
  // than both others.
  EXPECT_EQ(p.due(t0 + 2s, 10s), t0 + 2s);
}

// Runs the real writer thread with the default environment. An exception in a handler must not end
// the thread or lose the picker: the rebuild still indexes the file.
TEST(WriterThreadTest, AThrowingHandlerIsLoggedAndTheThreadGoesOn) {
  TempTree t;
  testing::isolate_git(t);
  t.file("w/a.txt", "a");
  // The first scan's queueing throws inside the NewPicker handler; recovery queues a rebuild.
  class ThrowOnce final : public ScanJobs {
   public:
    explicit ThrowOnce(std::shared_ptr<testing::RecordingJobs> inner) : inner_(std::move(inner)) {}
    void queue_scan(ScanJob job) override {
      // exchange() returns the old value, so only the first call throws. It throws before passing
      // the job on, so that scan is lost and only a rebuild can index the file.
      if (!thrown_.exchange(true)) throw std::runtime_error("queue broke");
      inner_->queue_scan(std::move(job));
    }
    void spawn_post_scan(PostScanJob job) override { inner_->spawn_post_scan(std::move(job)); }

   private:
    std::shared_ptr<testing::RecordingJobs> inner_;
    std::atomic<bool> thrown_{false};
  };
  auto recording = std::make_shared<testing::RecordingJobs>();
  WriterEnv env = default_writer_env();
  env.jobs = std::make_shared<ThrowOnce>(recording);
  log::CaptureForTest capture;
  {
    auto shared = SharedFilePicker::make(env);
    FilePickerOptions o;
    o.base_path = (t.root() / "w").string();
    ASSERT_TRUE(FilePicker::new_with_shared_state_and_ignore_options(shared, {}, o, {}));
    // First wait until the rebuild has reached its post-scan job, then flush the writer; reading
    // the files earlier would race with the thread.
    recording->wait_post_scans(1);
    testing::flush_writer(shared);
    EXPECT_EQ(testing::indexed_files(shared), std::vector<std::string>{"a.txt"});
  }
  const auto lines = capture.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("The index's loop panicked; rescanning") != std::string::npos;
  }));
}

}  // namespace
}  // namespace quarn_search

namespace quarn_search {
namespace {

// Checks that a waiter is released even if its rescan never starts. The pending request lives in
// the writer's state, so the waiter goes away only when the thread ends and drops that state.
TEST(WriterThreadTest, ReleasingTheLastHandleEndsTheThreadAndReleasesWaiters) {
  TempTree t;
  testing::isolate_git(t);
  t.file("w/a.txt", "a");
  auto jobs = std::make_shared<CapturedJobs>();  // the walk never runs: the scan stays in flight
  WriterEnv env = default_writer_env();
  env.jobs = jobs;
  std::shared_ptr<std::atomic<std::uint64_t>> pending;
  {
    auto shared = SharedFilePicker::make(env);
    FilePickerOptions o;
    o.base_path = (t.root() / "w").string();
    ASSERT_TRUE(FilePicker::new_with_shared_state_and_ignore_options(shared, {}, o, {}));
    // A copy held outside the block, because the picker that owns the signals may be gone by the
    // time the counter is read.
    pending = (*shared.read())->signals().pending_rescans;
    ASSERT_TRUE(shared.trigger_full_rescan_async());
    testing::flush_writer(shared);
    EXPECT_EQ(pending->load(), 1u);  // joined into the pending rescan behind the running walk
    jobs->scans.clear();              // the queued job's reference to the shared state goes too
  }
  // The writer wakes up to a closed channel, ends, and drops its state with the waiter.
  pending->wait(1);
  // The wait above blocks for as long as the counter is 1, so a waiter that is never released
  // makes this test hang instead of failing here.
  EXPECT_EQ(pending->load(), 0u);
}

}  // namespace
}  // namespace quarn_search

namespace quarn_search {
namespace {

// The byte alone does not decide. A 3 reads as Disabled if watching was not requested, a 2 reads
// as Stopped if cancelled is set, and the unknown value 9 is reported as Starting.
TEST(BackgroundStatusTest, PublishedByteMapsToTheReportedState) {
  struct Case {
    std::uint8_t status;
    bool requested, cancelled;
    WatcherState want;
  };
  const Case cases[] = {
      {3, false, false, WatcherState::Disabled}, {0, true, false, WatcherState::Disabled},
      {1, true, false, WatcherState::Starting},  {2, true, true, WatcherState::Stopped},
      {3, true, false, WatcherState::Watching},  {4, true, false, WatcherState::Failed},
      {5, true, false, WatcherState::Stopped},   {9, true, false, WatcherState::Starting},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.status));
    BackgroundStatus s{std::make_shared<std::atomic<std::uint8_t>>(c.status),
                       std::make_shared<std::atomic<bool>>(c.cancelled), c.requested};
    EXPECT_EQ(s.watcher(), c.want);
  }
}

}  // namespace
}  // namespace quarn_search

namespace quarn_search {
namespace {

// A watcher handle that records what the writer asks of it.
struct WatcherLog {
  int stops = 0;
  int releases = 0;  // a released handle stops its watcher
  int syncs = 0;
  int announcements = 0;
  int follow_ups = 0;
  int hooks = 0;
};

// The counts live in a shared log and not in the handle, so they can still be read after the loop
// has destroyed it. stop() and destruction are counted apart, since the loop may release a handle
// without calling stop().
class LoopFakeWatcher final : public BackgroundWatcher {
 public:
  explicit LoopFakeWatcher(std::shared_ptr<WatcherLog> log) : log_(std::move(log)) {}
  ~LoopFakeWatcher() override { ++log_->releases; }
  void stop() override { ++log_->stops; }
  std::shared_ptr<GitDirs> git_dirs() const override { return nullptr; }
  // The comma expression counts the call and yields true. The reply sender is dropped without an
  // answer, so the loop must not depend on one to go on.
  bool request_ref_watch_sync(picker::writer::ReplySender<bool>) override { return ++log_->syncs, true; }
  bool announce_git_state() override { return ++log_->announcements, true; }
  void enable_follow_up_restarts() override { ++log_->follow_ups; }
  std::shared_ptr<walk::DirHook> directory_hook() override {
    ++log_->hooks;
    // Does nothing when called, but is non-null, so a test can see whether the loop passed a hook
    // to the scan job.
    return std::make_shared<walk::DirHook>([](const std::filesystem::path&) {});
  }
  std::shared_ptr<live::Watches> watches() const override { return nullptr; }

 private:
  std::shared_ptr<WatcherLog> log_;
};

// Adds a watcher layer whose start requests are only recorded. The test decides when the report
// arrives and can check the loop while it waits.
class WatcherLoopTest : public IndexLoopTest {
 protected:
  WatcherLoopTest() {
    env_.start_watcher = [this](WatcherStart s) -> std::expected<void, Error> {
      // Read at each call, so a test can switch between refusing and accepting from one install to
      // the next.
      if (refuse_start) return std::unexpected(Error::ThreadStart{IoError::custom("no threads left")});
      starts.push_back(std::move(s));
      return {};
    };
    // The base constructor built both objects before start_watcher was set. They are built again
    // in this order, because the loop needs the new handle.
    shared_.emplace(SharedFilePicker::make(env_));
    loop_.emplace(shared_->weaken(), env_);
  }
  std::uint64_t install_watched() {
    FilePickerOptions o;
    o.watch = true;
    o.base_path = t_.dir("base" + std::to_string(++bases_)).string();
    auto built = FilePicker::build(*shared_, {}, o, {});
    EXPECT_TRUE(built);
    const std::uint64_t gen = (*built)->generation();
    auto [ack, ack_rx] = picker::writer::oneshot<bool>();
    ScanConfig config;
    config.watch = true;
    // With this set and a start accepted, NewPicker queues no scan. Until report() or an error has
    // been handled, jobs_->scans has no entry for this picker.
    config.start_watcher = true;
    config.ignore.disable_git = true;
    EXPECT_TRUE(loop_->handle(picker::writer::NewPicker{std::move(*built), std::move(ack), {}, o.mode, config}));
    return gen;
  }
  // Answers a start request with a fresh handle. The scan id comes from the request, as the report
  // must name the scan that waits for it.
  void report(std::uint64_t gen, const WatcherStart& s) {
    loop_->handle(picker::writer::WatcherStarted{std::make_unique<LoopFakeWatcher>(log), gen, s.scan_id});
  }
  std::uint8_t status() {
    // Copied so that the guard can be released at once; a caller may go straight on to another
    // command.
    const auto v = picker().signals().watcher_status->load();
    release_picker();
    return v;
  }

  bool refuse_start = false;
  std::vector<WatcherStart> starts;
  std::shared_ptr<WatcherLog> log = std::make_shared<WatcherLog>();
};

TEST_F(WatcherLoopTest, TheFirstWalkWaitsForTheWatchersReport) {
  const auto gen = install_watched();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(jobs_->scans.empty());
  EXPECT_FALSE(starts[0].announcement_owed);
  EXPECT_EQ(starts[0].generation, gen);
  EXPECT_EQ(status(), static_cast<std::uint8_t>(WatcherStatus::FirstScan));

  report(gen, starts[0]);
  ASSERT_EQ(jobs_->scans.size(), 1u);
  // The walk receives the watcher's hook, which exists only after the report; that is why the walk
  // had to wait.
  EXPECT_TRUE(jobs_->scans[0].dir_hook);
  EXPECT_EQ(log->syncs, 1);
  EXPECT_EQ(log->follow_ups, 1);
  EXPECT_TRUE(picker().has_background_watcher());
  release_picker();

  // A second handle while one is installed is released (stopped); the first stays.
  report(gen, starts[0]);
  // Only the second handle was destroyed. Had it replaced the first, has_background_watcher()
  // would be true as well, but the first would have been the one released.
  EXPECT_EQ(log->releases, 1);
  EXPECT_TRUE(picker().has_background_watcher());
  release_picker();

  complete_scan(gen);
  EXPECT_EQ(status(), static_cast<std::uint8_t>(WatcherStatus::Watching));
  // The first scan owes no announcement, as its start request said, so its commit makes none.
  EXPECT_EQ(log->announcements, 0);
}

// The failure can come at two points: the start call itself refuses, so the walk is queued during
// the install, or the start is accepted and an error is reported later. In both cases the walk
// runs without a hook and the status ends as Failed.
TEST_F(WatcherLoopTest, StartFailuresStillLetTheWalkRun) {
  struct Row {
    const char* name;
    bool refuse_thread;
    const char* log_line;
  };
  for (const Row row : {Row{"thread refused", true, "Failed to start the watcher's thread"},
                        Row{"start reported an error", false, "failed to initialize background watcher"}}) {
    SCOPED_TRACE(row.name);
    log::CaptureForTest logs(log::Level::Error);
    refuse_start = row.refuse_thread;
    starts.clear();
    // Cleared for each row, so a size of 1 means the scan of this row's picker.
    jobs_->scans.clear();
    const auto gen = install_watched();
    if (!row.refuse_thread) {
      ASSERT_EQ(starts.size(), 1u);
      EXPECT_TRUE(jobs_->scans.empty());
      loop_->handle(picker::writer::WatcherStarted{std::unexpected(Error(Error::ThreadPanic{})), gen, starts[0].scan_id});
    }
    EXPECT_EQ(jobs_->scans.size(), 1u);
    EXPECT_FALSE(jobs_->scans[0].dir_hook);
    const auto lines = logs.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(row.log_line) != std::string::npos; }));
    complete_scan(gen);
    EXPECT_EQ(status(), static_cast<std::uint8_t>(WatcherStatus::Failed));
  }
}

TEST_F(WatcherLoopTest, AReplacementRequestStopsTheWatcherAndRescansWithANewOne) {
  const auto gen = install_watched();
  report(gen, starts[0]);
  complete_scan(gen);
  ASSERT_EQ(status(), static_cast<std::uint8_t>(WatcherStatus::Watching));

  loop_->handle(picker::writer::ReplacementWatcher{gen + 1000});  // another picker's: ignored
  // The generation differs, so the running watcher is left alone.
  EXPECT_EQ(log->stops, 0);

  loop_->handle(picker::writer::ReplacementWatcher{gen});
  EXPECT_EQ(log->stops, 1);
  // The old handle is stopped and then also destroyed, once each.
  EXPECT_EQ(log->releases, 1);
  EXPECT_FALSE(picker().has_background_watcher());
  release_picker();
  // The rebuild is due at once (no rebuild before) and starts with a new watcher, announcing git state.
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_TRUE(starts[1].announcement_owed);
  // The phase is already Walking although no walk is queued yet; the count of scans rises only
  // after the second report.
  EXPECT_EQ(phase(), ScanPhase::Walking);
  // Pending and not FirstScan, since this picker has already completed a scan.
  EXPECT_EQ(status(), static_cast<std::uint8_t>(WatcherStatus::Pending));
  const std::size_t walks = jobs_->scans.size();
  report(gen, starts[1]);
  EXPECT_EQ(jobs_->scans.size(), walks + 1);
  complete_scan(gen);
  EXPECT_EQ(status(), static_cast<std::uint8_t>(WatcherStatus::Watching));
  // Committing a rescan announces git state to the running watcher.
  EXPECT_EQ(log->announcements, 1);
}

TEST_F(WatcherLoopTest, AHandleForAPickerThatStoppedWatchingIsReleased) {
  const auto gen = install_watched();
  {
    // The guard lives in its own block, because the report below makes the loop use the picker and
    // the write side must be free by then.
    auto guard = shared_->inner()->picker.write();
    guard->stop_background_monitor();
  }
  report(gen, starts[0]);
  EXPECT_EQ(log->releases, 1);
  EXPECT_FALSE(picker().has_background_watcher());
  release_picker();
  // The late handle is refused, but the walk that waited for the report is still queued, once.
  EXPECT_EQ(jobs_->scans.size(), 1u);
}

}  // namespace
}  // namespace quarn_search
