// The debouncer thread on a fake clock whose ticks the test releases one at a time, over a fake watcher
// whose raw results the test emits.
#include "quarn/debouncer/debouncer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace quarn_debouncer {
namespace {

using std::chrono::milliseconds;

// A clock whose `sleep_for` blocks until the test releases a tick; a released tick advances the time by
// the sleep's length. `close` lets every sleeper go.
class FakeClock {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    Instant now = Instant{} + std::chrono::hours(1);
    int released = 0;
    int sleeps = 0;  // sleeps entered
    bool closed = false;
  };
  std::shared_ptr<State> s = std::make_shared<State>();

  Instant now() const {
    std::lock_guard l(s->mu);
    return s->now;
  }
  void sleep_for(std::chrono::nanoseconds d) const {
    std::unique_lock l(s->mu);
    ++s->sleeps;
    s->cv.notify_all();
    s->cv.wait(l, [&] { return s->closed || s->released > 0; });
    if (s->released > 0) --s->released;
    s->now += std::chrono::duration_cast<Instant::duration>(d);
  }
  // Releases one tick and waits until the thread has finished that round (it sleeps again).
  void tick_and_settle() const {
    std::unique_lock l(s->mu);
    const int target = s->sleeps + 1;
    ++s->released;
    s->cv.notify_all();
    ASSERT_TRUE(s->cv.wait_for(l, std::chrono::seconds(10), [&] { return s->sleeps >= target; }));
  }
  void wait_sleeping(int n) const {
    std::unique_lock l(s->mu);
    ASSERT_TRUE(s->cv.wait_for(l, std::chrono::seconds(10), [&] { return s->sleeps >= n; }));
  }
  void close() const {
    std::lock_guard l(s->mu);
    s->closed = true;
    s->cv.notify_all();
  }
};

struct FakeWatcher {
  struct Error {
    std::string what;
  };
  using RawHandler = std::function<void(std::vector<std::variant<Event, Error>>)>;
  struct Hub {
    std::mutex mu;
    RawHandler handler;
    bool fail = false;
    void emit(std::vector<std::variant<Event, Error>> r) {
      std::lock_guard l(mu);
      if (handler) handler(std::move(r));
    }
  };
  struct Config {
    std::shared_ptr<Hub> hub;
  };

  static std::expected<std::unique_ptr<FakeWatcher>, quarn_search::Error> make(RawHandler h, Config c) {
    std::lock_guard l(c.hub->mu);
    if (c.hub->fail)
      return std::unexpected(quarn_search::Error::FileSystemWatch{{"Generic", "no watcher today", {}}});
    c.hub->handler = std::move(h);
    return std::make_unique<FakeWatcher>(c.hub);
  }
  explicit FakeWatcher(std::shared_ptr<Hub> h) : hub(std::move(h)) {}
  ~FakeWatcher() {
    std::lock_guard l(hub->mu);
    hub->handler = nullptr;
  }
  std::shared_ptr<Hub> hub;
};

using TestDebouncer = Debouncer<FakeWatcher, FakeClock>;

struct Recorder {
  std::mutex mu;
  std::vector<TestDebouncer::Batch> batches;
  std::condition_variable cv;
  bool handler_released = false;
};

// Signals the recorder when the debouncer thread lets go of its handler.
struct ReleaseSignal {
  std::shared_ptr<Recorder> r;
  ~ReleaseSignal() {
    std::lock_guard l(r->mu);
    r->handler_released = true;
    r->cv.notify_all();
  }
};

TEST(DebouncerThread, DeliversEventsThenErrorsPerTickAndStopsAfterDrop) {
  FakeClock clock;
  auto hub = std::make_shared<FakeWatcher::Hub>();
  auto rec = std::make_shared<Recorder>();
  auto signal = std::make_shared<ReleaseSignal>(ReleaseSignal{rec});
  auto made = TestDebouncer::create(
      milliseconds(50), milliseconds(25),
      [rec, signal](TestDebouncer::Batch b) {
        std::lock_guard l(rec->mu);
        rec->batches.push_back(std::move(b));
      },
      clock, FakeWatcher::Config{hub});
  signal.reset();
  ASSERT_TRUE(made.has_value()) << made.error().debug();
  auto debouncer = std::move(*made);
  clock.wait_sleeping(1);
  auto batches = [&] {
    std::lock_guard l(rec->mu);
    return rec->batches.size();
  };

  hub->emit({Event{EventKind::modify_data(DataChange::Any), {"/r/a"}, {}}});
  clock.tick_and_settle();  // 25 ms: not due yet
  EXPECT_EQ(batches(), 0u);

  hub->emit({FakeWatcher::Error{"boom"}});
  clock.tick_and_settle();  // 50 ms: the modification is due, the error follows it
  ASSERT_EQ(batches(), 2u);
  {
    std::lock_guard l(rec->mu);
    ASSERT_EQ(rec->batches[0].index(), 0u);
    const auto& events = std::get<0>(rec->batches[0]);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event.paths, std::vector<std::string>{"/r/a"});
    ASSERT_EQ(rec->batches[1].index(), 1u);
    EXPECT_EQ(std::get<1>(rec->batches[1])[0].what, "boom");
  }

  clock.tick_and_settle();  // a quiet tick calls nothing
  EXPECT_EQ(batches(), 2u);

  debouncer.reset();
  hub->emit({Event{EventKind::modify_data(DataChange::Any), {"/r/b"}, {}}});  // no watcher: goes nowhere
  {
    std::lock_guard l(clock.s->mu);
    ++clock.s->released;
    clock.s->cv.notify_all();
  }
  std::unique_lock l(rec->mu);
  EXPECT_TRUE(rec->cv.wait_for(l, std::chrono::seconds(10), [&] { return rec->handler_released; }));
  EXPECT_EQ(rec->batches.size(), 2u);
  l.unlock();
  clock.close();
}

TEST(DebouncerThread, AWatcherThatCannotStartFailsTheCreation) {
  FakeClock clock;
  auto hub = std::make_shared<FakeWatcher::Hub>();
  hub->fail = true;
  auto made = TestDebouncer::create(milliseconds(50), milliseconds(25), [](TestDebouncer::Batch) {}, clock,
                                    FakeWatcher::Config{hub});
  ASSERT_FALSE(made.has_value());
  const auto* watch = made.error().get_if<quarn_search::Error::FileSystemWatch>();
  ASSERT_NE(watch, nullptr) << made.error().debug();  // the watcher's own error, passed through
  EXPECT_EQ(watch->source.message, "no watcher today");
  clock.close();  // the started thread sees the stop flag after its tick
}

}  // namespace
}  // namespace quarn_debouncer
