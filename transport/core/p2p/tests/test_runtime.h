// Test helper for the transport tests: the async kit's io_context threads, running coroutines whose
// results need not be default-constructible.
#pragma once

#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/async/tests/io_threads.h"

namespace tovanik::transport::p2p::testing {

// The io_context helper of the async kit's tests, with results that need not be default-constructible.
class Runtime {
 public:
  explicit Runtime(int threads) : threads_(threads) {}
  template <class T>
  T run(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(120)) {
    return std::move(*threads_.run(wrap(std::move(task)), limit));
  }
  void run(asio::awaitable<void> task) { threads_.run(wrap_void(std::move(task))); }
  asio::any_io_executor executor() { return threads_.io().get_executor(); }

 private:
  template <class T>
  static asio::awaitable<std::optional<T>> wrap(asio::awaitable<T> task) {
    co_return co_await std::move(task);
  }
  static asio::awaitable<bool> wrap_void(asio::awaitable<void> task) {
    co_await std::move(task);
    co_return true;
  }
  common::async::testing::IoThreads threads_;
};

// For state that another process or a relay connection changes without an event we can await: polls
// `pred` every 5 ms for at most `limit`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace tovanik::transport::p2p::testing
