// WatchCell: a shared value with a version number, and asynchronous waits for the next change.
//
// Contract
// - `set(value)` replaces the value and bumps the version (starting at 0 for the initial value); `get()`
//   returns a copy of the value with its version. Every waiter whose `since` version is older than the new
//   one completes.
// - `async_changed(since, cancel)` completes with the current (value, version) as soon as the version
//   differs from `since` (at once when it already does), or with an empty optional when the token fires
//   first. Intermediate values may be skipped: a waiter sees the latest value, not every value.
// - Completions are posted to the waiter's associated executor, never run inline inside `set`.
// Thread-safety: every member is safe from any thread. T must be copyable.
#pragma once

#include <algorithm>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include "common/async/cancellation.h"

namespace common::async {

template <class T>
class WatchCell {
 public:
  using Versioned = std::pair<T, std::uint64_t>;

  explicit WatchCell(T initial = T{}) : state_(std::make_shared<State>(std::move(initial))) {}

  Versioned get() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return {state_->value, state_->version};
  }

  void set(T value) {
    std::list<std::shared_ptr<Waiter>> woken;
    Versioned now;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->value = std::move(value);
      ++state_->version;
      now = {state_->value, state_->version};
      woken.swap(state_->waiters);
    }
    for (auto& w : woken) {
      w->on_cancel.reset();
      w->complete(now);
    }
  }

  // Completion signature void(std::optional<Versioned>).
  template <class Token = asio::use_awaitable_t<>>
  auto async_changed(std::uint64_t since, const CancellationToken& cancel, Token&& token = {}) {
    return asio::async_initiate<Token, void(std::optional<Versioned>)>(
        // State travels as arguments, not captures: see the note in async_mutex.h.
        [](auto handler, std::shared_ptr<State> state, std::uint64_t since, CancellationToken cancel) {
          auto waiter = std::make_shared<Waiter>();
          waiter->complete = detail::post_once<decltype(handler), std::optional<Versioned>>(std::move(handler));
          {
            std::lock_guard<std::mutex> lock(state->mu);
            if (state->version != since) {
              Versioned now{state->value, state->version};
              return waiter->complete(std::move(now));
            }
            state->waiters.push_back(waiter);
          }
          std::weak_ptr<State> weak = state;
          auto registration = cancel.on_cancel([weak, waiter] {
            auto s = weak.lock();
            if (!s) return;
            {
              std::lock_guard<std::mutex> lock(s->mu);
              auto it = std::find(s->waiters.begin(), s->waiters.end(), waiter);
              if (it == s->waiters.end()) return;  // woken already
              s->waiters.erase(it);
            }
            waiter->complete(std::nullopt);
          });
          std::lock_guard<std::mutex> lock(state->mu);
          if (std::find(state->waiters.begin(), state->waiters.end(), waiter) != state->waiters.end())
            waiter->on_cancel = std::move(registration);
        },
        token, state_, since, cancel);
  }

 private:
  struct Waiter {
    std::move_only_function<void(std::optional<Versioned>)> complete;
    CancellationToken::Registration on_cancel;
  };
  struct State {
    explicit State(T v) : value(std::move(v)) {}
    std::mutex mu;
    T value;
    std::uint64_t version = 0;
    std::list<std::shared_ptr<Waiter>> waiters;
  };
  std::shared_ptr<State> state_;
};

}  // namespace common::async
