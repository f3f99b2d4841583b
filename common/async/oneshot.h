// Oneshot: one value handed from any thread to one asynchronous receiver.
//
// Contract
// - `make_oneshot<T>()` returns a connected (Sender, Receiver) pair; both are move-only.
// - `Sender::send(value)` delivers at most one value; it returns false when the receiver is gone (the
//   value is then dropped on the sender's thread). A Sender dropped without sending closes the channel.
// - `Receiver::async_receive(cancel)` completes once with one of: the value, `RecvError::closed` (the sender
//   went without sending), or `RecvError::cancelled` (the token fired first). Exactly one outcome is
//   delivered; when a value and a cancellation arrive together, either may win, and a value that lost is
//   dropped with the channel (so a value that owns a resource, say an AsyncMutex::Guard, releases it).
//   One receive per Receiver; a value delivered before anyone waits is kept until the receive.
// - Completions are posted to the receiver's associated executor, never run inline inside `send`.
// Thread-safety: Sender and Receiver may live on different threads; each handle itself is used by one
// thread at a time.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include "common/async/cancellation.h"

namespace common::async {

enum class RecvError { closed, cancelled };

namespace detail {

template <class T>
struct OneshotState {
  std::mutex mu;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  bool finished = false;  // the outcome was handed to the receiver
  std::move_only_function<void(std::expected<T, RecvError>)> waiter;
  CancellationToken::Registration on_cancel;

  // Called with `mu` held; returns the completion to run outside the lock, if any outcome is ready.
  std::move_only_function<void()> take_ready() {
    if (!waiter || finished) return {};
    if (value) {
      finished = true;
      return [w = std::move(waiter), v = std::move(*value)]() mutable { w(std::move(v)); };
    }
    if (sender_gone) {
      finished = true;
      return [w = std::move(waiter)]() mutable { w(std::unexpected(RecvError::closed)); };
    }
    return {};
  }
};

}  // namespace detail

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot();

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { close(); }

  bool send(T value) {
    auto state = std::move(state_);
    if (!state) return false;
    std::move_only_function<void()> run;
    {
      std::lock_guard<std::mutex> lock(state->mu);
      if (state->receiver_gone || state->finished) return false;
      state->value.emplace(std::move(value));
      state->sender_gone = true;
      run = state->take_ready();
    }
    if (run) run();
    return true;
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  void close() {
    auto state = std::move(state_);
    if (!state) return;
    std::move_only_function<void()> run;
    {
      std::lock_guard<std::mutex> lock(state->mu);
      state->sender_gone = true;
      run = state->take_ready();
    }
    if (run) run();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
  ~OneshotReceiver() {
    if (!state_) return;
    std::optional<T> dropped;  // destroyed outside the lock
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->receiver_gone = true;
    dropped = std::move(state_->value);
    state_->value.reset();
  }

  // Completion signature void(std::expected<T, RecvError>).
  template <class Token = asio::use_awaitable_t<>>
  auto async_receive(const CancellationToken& cancel, Token&& token = {}) {
    return asio::async_initiate<Token, void(std::expected<T, RecvError>)>(
        // State travels as arguments, not captures: see the note in async_mutex.h.
        [](auto handler, std::shared_ptr<detail::OneshotState<T>> state, CancellationToken cancel) {
          auto complete = detail::post_once<decltype(handler), std::expected<T, RecvError>>(std::move(handler));
          std::move_only_function<void()> run;
          {
            std::lock_guard<std::mutex> lock(state->mu);
            state->waiter = std::move(complete);
            run = state->take_ready();
          }
          if (run) return run();
          std::weak_ptr<detail::OneshotState<T>> weak = state;
          auto registration = cancel.on_cancel([weak] {
            auto s = weak.lock();
            if (!s) return;
            std::move_only_function<void(std::expected<T, RecvError>)> w;
            {
              std::lock_guard<std::mutex> lock(s->mu);
              if (s->finished || !s->waiter) return;
              s->finished = true;
              w = std::move(s->waiter);
            }
            w(std::unexpected(RecvError::cancelled));
          });
          std::lock_guard<std::mutex> lock(state->mu);
          if (!state->finished) state->on_cancel = std::move(registration);
        },
        token, state_, cancel);
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace common::async
