// Runs one coroutine to completion on an io_context that other threads run, for the test programs here.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <future>
#include <optional>
#include <utility>

namespace tovanik::transport::testing {

template <class T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

// The task's value; an exception that escapes the task is thrown here.
template <class T>
T block_on(asio::io_context& io, asio::awaitable<T> task) {
  std::promise<std::optional<T>> promise;
  auto future = promise.get_future();
  asio::co_spawn(io, optional_of(std::move(task)), [&promise](std::exception_ptr e, std::optional<T> v) {
    if (e) {
      promise.set_exception(e);
    } else {
      promise.set_value(std::move(v));
    }
  });
  return std::move(*future.get());
}

}  // namespace tovanik::transport::testing
