// The file-event debouncer: holds every raw event of an OS watcher for a quiet period, folds redundant
// events (event_queues.h) and hands the survivors in time order to a handler on a thread of its own, which
// wakes once per tick.
//
// Generic over the OS watcher `W` and a clock:
// - `W::Error` is the watcher's error record, `W::Config` its configuration, and
//   `W::make(RawHandler, Config)` builds a running watcher that reports raw results through the handler
//   (a list per call, on the watcher's own thread), or fails with the search library's `Error`.
// - The clock has `now()` (an `Instant`) and `sleep_for(nanoseconds)`; the debouncer thread sleeps on it.
//
// Contract
// - `create` starts the debouncer thread first, then the watcher. Either failing fails the whole creation
//   (`Error::ThreadStart`, or the watcher's own error) and leaves nothing running (a started thread sees the
//   stop flag and exits at its next tick).
// - Per tick: the due events (if any) go to the handler as one event batch, then the errors reported since
//   the last tick (if any) as one error batch. A quiet tick calls nothing. The handler may block: raw
//   results keep queueing meanwhile and the next tick delivers them together.
// - Destroying the handle raises the stop flag, destroys the watcher (no raw result arrives afterwards)
//   and lets the thread go without waiting: it ends after at most one tick plus the handler call in
//   progress, releasing the handler then. The handle may therefore be destroyed from within the handler.
// Thread-safety: the raw handler and the debouncer thread meet on one data lock, which is never held while
// the handler runs. `watcher()` is for the creator's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "platform/thread/detached.h"
#include "quarn/core/error/error.h"
#include "quarn/core/log/logger.h"
#include "quarn/debouncer/event.h"
#include "quarn/debouncer/event_queues.h"

namespace quarn_debouncer {

struct SteadyClock {
  Instant now() const { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) const { std::this_thread::sleep_for(d); }
};

template <class W, class Clock = SteadyClock>
class Debouncer {
 public:
  using Error = typename W::Error;
  using RawResult = std::variant<Event, Error>;
  using RawHandler = std::function<void(std::vector<RawResult>)>;
  using Batch = std::variant<std::vector<StampedEvent>, std::vector<Error>>;
  using Handler = std::function<void(Batch)>;

  static std::expected<std::unique_ptr<Debouncer>, quarn_search::Error> create(std::chrono::nanoseconds timeout,
                                                                                 std::chrono::nanoseconds tick,
                                                                                 Handler handler, Clock clock,
                                                                                 typename W::Config config) {
    auto shared = std::make_shared<Shared>(timeout, std::move(clock));
    try {
      platform::thread::start_detached("quarn-debounce", [shared, tick, handler = std::move(handler)]() mutable {
        run(std::move(shared), tick, std::move(handler));
      });
    } catch (const std::system_error& e) {
      return std::unexpected(quarn_search::Error::ThreadStart{quarn_search::IoError::from_system_error(e)});
    }
    RawHandler raw = [shared](std::vector<RawResult> results) { shared->take(std::move(results)); };
    auto made = W::make(std::move(raw), std::move(config));
    if (!made) {
      shared->stop.store(true, std::memory_order_release);
      return std::unexpected(std::move(made.error()));
    }
    return std::unique_ptr<Debouncer>(new Debouncer(std::move(shared), std::move(*made)));
  }

  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;
  ~Debouncer() {
    shared_->stop.store(true, std::memory_order_release);
    watcher_.reset();
  }

  W& watcher() { return *watcher_; }

 private:
  struct Shared {
    Shared(std::chrono::nanoseconds timeout, Clock c) : queues(timeout), clock(std::move(c)) {}

    void take(std::vector<RawResult> results) {
      std::lock_guard lock(mu);
      const Instant now = clock.now();
      for (auto& r : results) {
        if (auto* e = std::get_if<Event>(&r)) {
          queues.intake(std::move(*e), now);
        } else {
          QLOG_TRACE("quarn_notify_debouncer_full", "raw error");
          errors.push_back(std::move(std::get<Error>(r)));
        }
      }
    }

    std::mutex mu;
    EventQueues queues;
    std::vector<Error> errors;
    Clock clock;
    std::atomic<bool> stop{false};
  };

  Debouncer(std::shared_ptr<Shared> shared, std::unique_ptr<W> watcher)
      : shared_(std::move(shared)), watcher_(std::move(watcher)) {}

  static void run(std::shared_ptr<Shared> shared, std::chrono::nanoseconds tick, Handler handler) {
    if (shared->stop.load(std::memory_order_acquire)) return;
    for (;;) {
      shared->clock.sleep_for(tick);
      std::vector<StampedEvent> events;
      std::vector<Error> errors;
      {
        std::lock_guard lock(shared->mu);
        events = shared->queues.collect_due(shared->clock.now());
        errors.swap(shared->errors);
      }
      try {
        if (!events.empty()) handler(Batch(std::in_place_index<0>, std::move(events)));
        if (!errors.empty()) handler(Batch(std::in_place_index<1>, std::move(errors)));
      } catch (const std::exception& e) {
        QLOG_ERROR("quarn_notify_debouncer_full", "debounced batch handler failed", {{"error", e.what()}});
      }
      if (shared->stop.load(std::memory_order_acquire)) return;
    }
  }

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<W> watcher_;
};

}  // namespace quarn_debouncer
