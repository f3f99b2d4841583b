/*
 * Exercises the pool from outside threads and from its own workers, with atomics and counts as
 * evidence that each job ran exactly once. Scoped calls wait by themselves, so their results are
 * checked right after the call. broadcast and the start handler do not wait, so those tests block
 * on a condition variable first, and the spawn test relies on the pool's destructor to finish the
 * queue.
 */
#include "quarn/core/pool/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <set>
#include <stdexcept>

#include "platform/thread/thread_name.h"

namespace quarn_search {
namespace {

std::unique_ptr<ThreadPool> make_pool(std::size_t n, std::string prefix = "test-pool-") {
  // The lambda copies prefix, so the naming function does not depend on this call's parameter.
  // With a one-digit index the default gives 11 bytes, under the 15 at which names are cut.
  auto pool = ThreadPool::build({n, [prefix](std::size_t i) { return prefix + std::to_string(i); }, nullptr});
  EXPECT_TRUE(pool.has_value());
  return std::move(*pool);
}

TEST(ThreadPool, ScopeWaitsForAllJobsIncludingNested) {
  auto pool = make_pool(4);
  std::atomic<int> sum{0};
  pool->scope([&](ThreadPool::Scope& s) {
    for (int i = 1; i <= 100; ++i) {
      // i is copied because the loop changes it while jobs run; the other captures can be
      // references since scope outlasts the jobs.
      s.spawn([&, i] {
        sum += i;
        // A nested scope inside a job must not deadlock even when every worker does this.
        pool->scope([&](ThreadPool::Scope& inner) {
          inner.spawn([&] { sum += 1000; });
        });
      });
    }
  });
  // 1 + 2 + ... + 100 is 5050, and each of the 100 nested jobs adds 1000.
  EXPECT_EQ(sum.load(), 5050 + 100 * 1000);
}

TEST(ThreadPool, ParallelForCoversRangeOnce) {
  auto pool = make_pool(3);
  std::vector<std::atomic<int>> hits(1001);
  // 1001 items in chunks of 7 make 143 jobs. An index handed out twice would count 2, a missed one
  // 0.
  pool->parallel_for(hits.size(), 7, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) hits[i]++;
  });
  for (auto& h : hits) ASSERT_EQ(h.load(), 1);
  pool->parallel_for(0, 5, [&](std::size_t, std::size_t) { FAIL(); });
}

TEST(ThreadPool, InstallRunsOnWorkerAndReturnsOrRethrows) {
  auto pool = make_pool(2);
  EXPECT_FALSE(pool->owns_current_thread());
  const auto idx = pool->install([&] {
    EXPECT_TRUE(pool->owns_current_thread());
    return ThreadPool::current_worker_index();
  });
  ASSERT_TRUE(idx.has_value());
  EXPECT_LT(*idx, 2u);
  EXPECT_THROW(pool->install([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
}

TEST(ThreadPool, ScopeRethrowsFirstErrorAfterAllJobsFinish) {
  auto pool = make_pool(4);
  std::atomic<int> done{0};
  EXPECT_THROW(pool->scope([&](ThreadPool::Scope& s) {
    for (int i = 0; i < 50; ++i) {
      s.spawn([&, i] {
        if (i == 10) throw std::logic_error("job failed");
        done++;
      });
    }
  }),
               std::logic_error);
  // Job 10 throws before its increment, and its error must not cancel the other 49.
  EXPECT_EQ(done.load(), 49);
}

TEST(ThreadPool, BroadcastRunsOncePerWorkerWithItsIndexAndNames) {
  auto pool = make_pool(5, "bc-");
  std::mutex mu;
  std::condition_variable cv;
  // A multiset keeps duplicates, so a worker that ran the job twice would not be hidden.
  std::multiset<std::size_t> seen;
  std::set<std::string> names;
  pool->broadcast([&](std::size_t i) {
    std::lock_guard<std::mutex> g(mu);
    seen.insert(i);
    EXPECT_EQ(ThreadPool::current_worker_index(), i);
    names.insert(platform::thread::current_thread_name());
    // Notifying under mu matters: the waiter cannot return, and destroy cv, until this worker has
    // let go of mu.
    cv.notify_one();
  });
  std::unique_lock<std::mutex> lk(mu);
  cv.wait(lk, [&] { return seen.size() == 5; });
  EXPECT_EQ(seen, (std::multiset<std::size_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(names, (std::set<std::string>{"bc-0", "bc-1", "bc-2", "bc-3", "bc-4"}));
}

TEST(ThreadPool, SpawnedJobsRunAndDestructionDrainsQueue) {
  std::atomic<int> ran{0};
  {
    // The inner block destroys the pool before ran is read, while ran itself outlives the jobs.
    auto pool = make_pool(2);
    for (int i = 0; i < 200; ++i) pool->spawn([&] { ran++; });
  }
  EXPECT_EQ(ran.load(), 200);
}

TEST(ThreadPool, StartHandlerRunsOnEveryWorker) {
  std::atomic<int> started{0};
  std::mutex mu;
  std::condition_variable cv;
  auto pool = ThreadPool::build({3, nullptr, [&](std::size_t) {
                                   std::lock_guard<std::mutex> g(mu);
                                   // Counting under mu keeps the waiter from missing the change
                                   // between its check and its sleep.
                                   started++;
                                   cv.notify_all();
                                 }});
  ASSERT_TRUE(pool.has_value());
  std::unique_lock<std::mutex> lk(mu);
  cv.wait(lk, [&] { return started.load() == 3; });
  EXPECT_EQ((*pool)->thread_count(), 3u);
}

TEST(ThreadPool, ManyExternalCallersAtOnce) {
  auto pool = make_pool(2);
  std::vector<std::thread> callers;
  std::atomic<long> total{0};
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        pool->parallel_for(100, 9, [&](std::size_t b, std::size_t e) { total += static_cast<long>(e - b); });
      }
    });
  }
  for (auto& c : callers) c.join();
  // Each call splits 100 into eleven chunks of 9 and one of 1; 6 callers times 20 calls make
  // 12000.
  EXPECT_EQ(total.load(), 6L * 20 * 100);
}

}  // namespace
}  // namespace quarn_search
