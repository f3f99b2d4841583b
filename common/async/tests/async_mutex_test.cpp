/*
 * Drives AsyncMutex through queueing, cancellation, cross-thread release and a race of the last
 * two. The test thread usually asks for the lock, and the completion handlers, bound to the
 * IoThreads pool, receive an optional guard that is empty when the wait was cancelled. Those
 * handlers capture test locals by reference, so each such test waits on a promise, set by the last
 * handler, before it reads the results. The bound on that wait turns a lost completion into a
 * failure instead of a hang.
 */
#include "common/async/async_mutex.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <asio/bind_executor.hpp>
#include <gtest/gtest.h>

#include "common/async/tests/io_threads.h"

namespace common::async {
namespace {

using Guard = AsyncMutex::Guard;

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
  testing::IoThreads io;
  AsyncMutex mutex;
  // Holding the mutex first makes all 64 requests queue, so that arrival order is what gets
  // tested. On a free mutex the first request would be granted at once.
  auto first = mutex.try_lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(mutex.try_lock());
  std::mutex order_mu;
  std::vector<int> order;
  std::promise<void> all;
  constexpr int kWaiters = 64;
  CancellationToken never;
  for (int i = 0; i < kWaiters; ++i) {
    mutex.async_lock(never, asio::bind_executor(io.io(), [&, i](std::optional<Guard> g) {
      ASSERT_TRUE(g);
      std::size_t n;
      {
        std::lock_guard<std::mutex> lock(order_mu);
        // The index is recorded while the guard is still held. Several pool threads run these
        // handlers, so recording after the release could let the next holder write its index
        // first.
        order.push_back(i);
        n = order.size();
      }
      g.reset();  // hands the mutex to the next waiter
      if (n == kWaiters) all.set_value();
    }));
  }
  EXPECT_EQ(mutex.waiters(), static_cast<std::size_t>(kWaiters));
  first.reset();
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  for (int i = 0; i < kWaiters; ++i) EXPECT_EQ(order[i], i);
  EXPECT_TRUE(mutex.try_lock()) << "free again after the last waiter";
}

TEST(AsyncMutex, CancelledWaiterNeverOwnsAndOthersKeepTheirTurn) {
  testing::IoThreads io;
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  std::mutex mu;
  std::vector<std::string> events;
  std::promise<void> done;
  auto record = [&](std::string e) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(std::move(e));
    if (events.size() == 3) done.set_value();
  };
  CancellationToken never, cancel_b;
  mutex.async_lock(never, asio::bind_executor(io.io(), [&](std::optional<Guard> g) { record(g ? "a" : "a-empty"); }));
  mutex.async_lock(cancel_b, asio::bind_executor(io.io(), [&](std::optional<Guard> g) { record(g ? "b" : "b-cancelled"); }));
  mutex.async_lock(never, asio::bind_executor(io.io(), [&](std::optional<Guard> g) { record(g ? "c" : "c-empty"); }));
  cancel_b.cancel();
  // Checked before the mutex is released: a cancelled waiter has to leave the queue during
  // cancel() itself, taking the count from 3 to 2.
  EXPECT_EQ(mutex.waiters(), 2u);
  held.reset();
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The cancelled waiter's completion is posted independently; only a and c are ordered by the mutex.
  auto at = [&](const char* e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
  // A missing event gives index 3, the size of the list, so a value below 3 proves that the event
  // was recorded.
  EXPECT_LT(at("b-cancelled"), 3);
  EXPECT_LT(at("a"), at("c"));
}

TEST(AsyncMutex, FreeMutexIsTakenEvenWithCancelledToken) {
  testing::IoThreads io;
  AsyncMutex mutex;
  CancellationToken cancelled;
  cancelled.cancel();
  bool got = io.run([](AsyncMutex& m, CancellationToken t) -> asio::awaitable<bool> {
    auto g = co_await m.async_lock(t);
    co_return g.has_value();
  }(mutex, cancelled));
  EXPECT_TRUE(got);
}

TEST(AsyncMutex, GuardReleasedOnAnotherThreadHandsOver) {
  testing::IoThreads io;
  AsyncMutex mutex;
  CancellationToken never;
  auto result = io.run([](AsyncMutex& m, CancellationToken t) -> asio::awaitable<int> {
    auto g = co_await m.async_lock(t);
    // The guard moves into the thread's closure, so the unlock happens on a thread that is not
    // part of the pool.
    std::thread releaser([g = std::move(*g)]() mutable { g.unlock(); });
    auto second = co_await m.async_lock(t);  // waits until the other thread released
    // Destroying a joinable std::thread ends the program, so the join has to come before the
    // coroutine returns.
    releaser.join();
    co_return second ? 1 : 0;
  }(mutex, never));
  EXPECT_EQ(result, 1);
}

// Waiters cancelled at random moments while holders release from several threads: at most one holder at
// any time, every waiter completes exactly once, and nothing is leaked (the mutex ends free).
TEST(AsyncMutex, CancellationRacingGrantsNeverLeaksTheMutex) {
  testing::IoThreads io(4);
  AsyncMutex mutex;
  constexpr int kWaiters = 400;
  std::atomic<int> holders{0}, max_holders{0}, completed{0}, granted{0};
  std::promise<void> all;
  // Each element is default-constructed as its own root node, so cancelling one token touches a
  // single waiter.
  std::vector<CancellationToken> tokens(kWaiters);
  for (int i = 0; i < kWaiters; ++i) {
    mutex.async_lock(tokens[i], asio::bind_executor(io.io(), [&](std::optional<Guard> g) {
      if (g) {
        int now = ++holders;
        int seen = max_holders.load();
        // Raises the maximum to now. A failed exchange reloads seen, and the loop ends once the
        // stored maximum is at least now.
        while (now > seen && !max_holders.compare_exchange_weak(seen, now)) {
        }
        granted++;
        // Counted down before the guard goes. In the opposite order the next holder could count
        // itself in first and push the maximum to 2 without any real overlap.
        --holders;
        g.reset();
      }
      if (++completed == kWaiters) all.set_value();
    }));
  }
  std::vector<std::thread> cancellers;
  // The threads split the tokens by stride: thread 0 takes 0, 3, 6 and so on, thread 1 takes 1, 4,
  // 7. The seeds are fixed, so the chosen tokens repeat between runs while the timing varies.
  for (int t = 0; t < 3; ++t) {
    cancellers.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = t; i < kWaiters; i += 3)
        if (rng() % 2) tokens[i].cancel();
    });
  }
  for (auto& c : cancellers) c.join();
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(max_holders.load(), 1);
  EXPECT_GT(granted.load(), 0);
  // Each handler drops its guard before it increments completed, so by the time the promise is set
  // no guard is left to block this attempt.
  EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
}  // namespace common::async
