// Test helper: an io_context run by a few threads for the life of the object.
#pragma once

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace common::async::testing {

class IoThreads {
 public:
  explicit IoThreads(int n = 4) : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoThreads() {
    guard_.reset();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }

  // Runs a coroutine on the pool and waits for its value (bounded, so a hang fails instead of blocking;
  // the bound is generous, since sanitizer builds on a loaded machine run many times slower).
  template <class T>
  T run(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::promise<T> p;
    auto f = p.get_future();
    asio::co_spawn(io_, std::move(task), [&p](std::exception_ptr e, T v) {
      if (e) p.set_exception(e); else p.set_value(std::move(v));
    });
    if (f.wait_for(limit) != std::future_status::ready) {
      std::fprintf(stderr, "IoThreads::run: the task did not finish within %lld s\n", static_cast<long long>(limit.count()));
      std::abort();
    }
    return f.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace common::async::testing
