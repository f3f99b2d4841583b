// RunTime: the asynchronous run time of one quarn-mcp process (Asio, C++20 coroutines).
//
// Contract
// - Two flavours: `CurrentThread` runs every task on the calling (main) thread; `MultiThread` runs tasks
//   on a pool of worker threads (one per available processor, at least 2). Both have timers and I/O.
// - `blocking()` is a separate pool for blocking work (file system, git); scheduler threads never run it.
//   It is created on first use.
// - `block_on(task)` runs one coroutine to completion and returns its value; an exception escaping the
//   coroutine is rethrown to the caller.
// - `shutdown(limit)` cancels what is still queued, stops the schedulers and waits at most `limit` for the
//   scheduler threads and the blocking pool; returns false when threads were still busy (they are abandoned: the caller must end
//   the process with _exit, not by returning through static destructors).
// Thread-safety: build, block_on and shutdown from the main thread; io()/blocking() from any thread.
#pragma once

#include <chrono>
#include <exception>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

namespace quarn_mcp {

class RunTime {
 public:
  enum class Flavour { CurrentThread, MultiThread };

  static std::expected<std::unique_ptr<RunTime>, std::string> build(Flavour flavour);
  ~RunTime();

  asio::io_context& io() { return io_; }
  asio::thread_pool& blocking();
  Flavour flavour() const { return flavour_; }
  std::size_t worker_count() const { return workers_.size(); }

  template <class T>
  T block_on(asio::awaitable<T> task);

  bool shutdown(std::chrono::milliseconds limit);

 private:
  explicit RunTime(Flavour flavour) : flavour_(flavour), guard_(asio::make_work_guard(io_)) {}

  Flavour flavour_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> workers_;
  std::once_flag blocking_once_;
  std::unique_ptr<asio::thread_pool> blocking_;
  bool shut_down_ = false;
};

template <class T>
T RunTime::block_on(asio::awaitable<T> task) {
  std::promise<T> promise;
  std::future<T> future = promise.get_future();
  asio::co_spawn(io_, std::move(task), [&promise](std::exception_ptr e, T value) {
    if (e) {
      promise.set_exception(e);
    } else {
      promise.set_value(std::move(value));
    }
  });
  if (flavour_ == Flavour::CurrentThread) {
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (io_.run_one() == 0) break;
    }
  }
  return future.get();
}

}  // namespace quarn_mcp
