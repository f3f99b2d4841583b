// AsyncMutex: an asynchronous mutex with one holder, strict FIFO hand-over and cancellable acquire.
//
// Contract
// - `async_lock(token)` completes with a `Guard` that owns the mutex, or with an empty optional when the
//   token was cancelled first. Waiters are served in the order in which they called `async_lock`; a
//   release hands the mutex straight to the oldest waiter (no barging by a later caller).
// - Cancellation withdraws a waiter that has not been granted the mutex; it then completes empty and never
//   owns the mutex. A waiter granted at the same moment as it is cancelled completes with its Guard; if
//   its caller drops that Guard unused (for example after losing a race), the mutex passes on to the next
//   waiter, so a grant is never leaked. A token that is already cancelled still takes a free mutex at once
//   (`try_lock` semantics first), matching "granted and cancelled together".
// - `Guard` is move-only and may be moved to and dropped on any thread; dropping (or `unlock()`) releases.
// - Completions run on the waiter's associated executor (for a coroutine: its own), posted, never inline
//   inside `unlock` or `cancel`, so a holder never runs foreign code while releasing.
// - The mutex's state is shared with its guards and waiters: destroying the AsyncMutex object while it is
//   held or awaited is allowed; pending waiters then still complete normally as guards are dropped.
// Thread-safety: every member is safe from any thread.
//
// Note for writers of new primitives here: with `use_awaitable`, the initiation object lives in a frame the
// awaiting coroutine frees as soon as it resumes, possibly on another thread while the initiation still
// runs. Pass state as async_initiate arguments (received by value), never as captures: the optimiser may
// reload a "copied" capture from the freed closure.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include "common/async/cancellation.h"

namespace common::async {

namespace detail {
struct MutexState;
}

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    bool owns_lock() const { return state_ != nullptr; }
    void unlock();

   private:
    friend class AsyncMutex;
    friend struct detail::MutexState;
    explicit Guard(std::shared_ptr<detail::MutexState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::MutexState> state_;
  };

  AsyncMutex();

  // Immediate attempt: a Guard when the mutex was free and nobody waited.
  std::optional<Guard> try_lock();

  // Completion signature void(std::optional<Guard>).
  template <class Token = asio::use_awaitable_t<>>
  auto async_lock(const CancellationToken& cancel, Token&& token = {});

  // For tests and diagnostics: callers still waiting.
  std::size_t waiters() const;

 private:
  std::shared_ptr<detail::MutexState> state_;
};

namespace detail {

struct MutexWaiter {
  std::move_only_function<void(std::optional<AsyncMutex::Guard>)> complete;
  CancellationToken::Registration on_cancel;
};

struct MutexState : std::enable_shared_from_this<MutexState> {
  std::mutex mu;
  bool locked = false;
  std::deque<std::shared_ptr<MutexWaiter>> queue;

  void enqueue(CancellationToken cancel, std::move_only_function<void(std::optional<AsyncMutex::Guard>)> done);
  void release();
};

}  // namespace detail

template <class Token>
auto AsyncMutex::async_lock(const CancellationToken& cancel, Token&& token) {
  return asio::async_initiate<Token, void(std::optional<Guard>)>(
      [](auto handler, std::shared_ptr<detail::MutexState> state, CancellationToken cancel) {
        state->enqueue(std::move(cancel), detail::post_once<decltype(handler), std::optional<Guard>>(std::move(handler)));
      },
      token, state_, cancel);
}

}  // namespace common::async
