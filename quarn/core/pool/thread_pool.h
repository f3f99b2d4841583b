// ThreadPool: a fixed-size work-stealing pool with named threads, a start handler, queued jobs, broadcast
// to every thread, and scoped parallel jobs that wait for everything they spawned.
//
// Contract
// - `build` starts all threads before it returns (each runs the start handler first, then takes work); it
//   fails only when a thread cannot be started (`Error::ThreadStart`). The pool lives until it is destroyed (the two process-wide
//   pools of parallelism.h never are); destruction waits for queued work to finish.
// - `spawn` queues a job that runs later on some worker (fire and forget).
// - `broadcast` queues one run of a job on every worker, each with its worker index; it does not wait.
// - `install(f)` runs f inside the pool and waits for its result: inline when called from a worker of this
//   pool, otherwise f is queued and the caller blocks. An exception thrown by f is rethrown to the caller.
// - `scope(body)`: body receives a `Scope&`; `Scope::spawn` queues jobs that may borrow the caller's stack,
//   because `scope` returns only after every job spawned in it (and in nested spawns) has finished. Runs
//   inside the pool like `install`; while waiting, the worker runs other queued jobs, so nested scopes and
//   scopes inside jobs never deadlock. The first exception thrown by a job (or by body) is rethrown after
//   all jobs have finished.
// - `parallel_for(n, grain, f)`: calls f(begin, end) over [0, n) in chunks of `grain` (>= 1) in a scope.
// - A job queued with `spawn` or `broadcast` that throws ends the process (std::terminate): there is no
//   caller to report to.
// - `current_worker_index()` is the index of the calling thread in the pool that owns it, or nullopt on a
//   thread of no pool; `owns_current_thread()` tells whether that pool is this one.
// Thread-safety: every member function may be called from any thread, including the pool's own workers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "quarn/core/error/error.h"

namespace quarn_search {

class ThreadPool {
 public:
  using Job = std::move_only_function<void()>;

  struct Options {
    std::size_t threads = 1;                                // at least 1
    std::function<std::string(std::size_t)> thread_name;    // cut to 15 bytes by the OS layer
    std::function<void(std::size_t)> start_handler;         // runs on each worker before it takes work
  };

  class Scope;

  static std::expected<std::unique_ptr<ThreadPool>, Error> build(Options options);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  std::size_t thread_count() const { return workers_.size(); }

  void spawn(Job job);
  void broadcast(std::function<void(std::size_t worker_index)> job);

  template <class F>
  auto install(F&& f) -> std::invoke_result_t<F&>;

  template <class Body>
  void scope(Body&& body);

  template <class F>
  void parallel_for(std::size_t n, std::size_t grain, F&& f);

  bool owns_current_thread() const;
  static std::optional<std::size_t> current_worker_index();

 private:
  struct Worker;
  explicit ThreadPool(std::size_t threads);

  void push(Job job);
  // Blocks the calling (non-pool) thread until `done` runs; `job` runs on a worker.
  void run_and_wait(Job job);
  // On a worker of this pool: runs queued jobs until `finished()` holds.
  void help_until(const std::function<bool()>& finished);
  bool try_run_one(std::size_t self);
  void worker_main(std::size_t index, const Options& options);
  void notify_work(bool all);

  std::vector<std::unique_ptr<Worker>> workers_;
  std::mutex injector_mu_;
  std::deque<Job> injector_;
  std::mutex sleep_mu_;
  std::condition_variable sleep_cv_;
  std::atomic<std::uint64_t> epoch_{0};
  std::atomic<std::size_t> sleepers_{0};
  std::atomic<bool> stopping_{false};
};

class ThreadPool::Scope {
 public:
  // Queues `job`; it may reference anything that outlives the enclosing `scope` call.
  template <class F>
  void spawn(F&& job) {
    pending_.fetch_add(1, std::memory_order_relaxed);
    pool_.push([this, job = std::forward<F>(job)]() mutable {
      try {
        job();
      } catch (...) {
        record(std::current_exception());
      }
      finish_one();
    });
  }
  ThreadPool& pool() { return pool_; }

 private:
  friend class ThreadPool;
  explicit Scope(ThreadPool& pool) : pool_(pool) {}
  void record(std::exception_ptr e);
  void finish_one();
  bool finished() const { return pending_.load(std::memory_order_acquire) == 0; }

  ThreadPool& pool_;
  std::atomic<std::size_t> pending_{0};
  std::mutex error_mu_;
  std::exception_ptr error_;
};

template <class F>
auto ThreadPool::install(F&& f) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if (owns_current_thread()) return f();
  std::exception_ptr error;
  if constexpr (std::is_void_v<R>) {
    run_and_wait([&] {
      try {
        f();
      } catch (...) {
        error = std::current_exception();
      }
    });
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<R> result;
    run_and_wait([&] {
      try {
        result.emplace(f());
      } catch (...) {
        error = std::current_exception();
      }
    });
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
}

template <class Body>
void ThreadPool::scope(Body&& body) {
  install([&] {
    Scope s(*this);
    try {
      body(s);
    } catch (...) {
      s.record(std::current_exception());
    }
    help_until([&] { return s.finished(); });
    if (s.error_) std::rethrow_exception(s.error_);
  });
}

template <class F>
void ThreadPool::parallel_for(std::size_t n, std::size_t grain, F&& f) {
  if (grain == 0) grain = 1;
  scope([&](Scope& s) {
    for (std::size_t begin = 0; begin < n; begin += grain) {
      const std::size_t end = std::min(n, begin + grain);
      s.spawn([&f, begin, end] { f(begin, end); });
    }
  });
}

}  // namespace quarn_search
