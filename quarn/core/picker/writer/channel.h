// Unbounded multi-producer channel and one-shot reply channel for the index writer's commands and answers.
//
// Contract
// - `channel<T>()` gives a (Sender, Receiver) pair. Sending never blocks; messages arrive in send order per
//   sender and one at a time. `send` fails (returning the message) once the receiver is gone.
// - `Receiver::receive_until` waits for a message, the deadline (`Timeout`) or for every sender to be gone
//   with the queue empty (`Disconnected`). Without a deadline it waits without limit.
// - `oneshot<T>()` gives a (ReplySender, ReplyReceiver) pair: `wait` returns the value, or none once the
//   sender was released without sending (the request was refused).
// Thread-safety: senders may be used from any thread (copies share the channel); one thread receives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace quarn_search::picker::writer {

using Clock = std::chrono::steady_clock;

struct Timeout {};
struct Disconnected {};

namespace detail {
template <class T>
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {
    std::lock_guard l(s_->mu);
    ++s_->senders;
  }
  Sender(const Sender& o) : Sender(o.s_) {}
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { drop(); }

  // The message back when the receiver is gone.
  std::optional<T> send(T value) const {
    if (!s_) return std::optional<T>(std::move(value));
    {
      std::lock_guard l(s_->mu);
      if (!s_->receiver_alive) return std::optional<T>(std::move(value));
      s_->queue.push_back(std::move(value));
    }
    s_->cv.notify_one();
    return std::nullopt;
  }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  void drop() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard l(s_->mu);
      last = --s_->senders == 0;
    }
    if (last) s_->cv.notify_all();
    s_.reset();
  }
  std::shared_ptr<detail::Shared<T>> s_;
};

template <class T>
class Receiver {
 public:
  using Result = std::variant<T, Timeout, Disconnected>;
  explicit Receiver(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  ~Receiver() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard l(s_->mu);
      s_->receiver_alive = false;
      dropped.swap(s_->queue);
    }
  }

  Result receive_until(std::optional<Clock::time_point> deadline) {
    std::unique_lock l(s_->mu);
    auto ready = [&] { return !s_->queue.empty() || s_->senders == 0; };
    if (deadline) {
      if (!s_->cv.wait_until(l, *deadline, ready)) return Timeout{};
    } else {
      s_->cv.wait(l, ready);
    }
    if (s_->queue.empty()) return Disconnected{};
    T v = std::move(s_->queue.front());
    s_->queue.pop_front();
    return Result(std::in_place_index<0>, std::move(v));
  }
  std::optional<T> try_receive() {
    std::lock_guard l(s_->mu);
    if (s_->queue.empty()) return std::nullopt;
    T v = std::move(s_->queue.front());
    s_->queue.pop_front();
    return v;
  }

 private:
  std::shared_ptr<detail::Shared<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::Shared<T>>();
  Sender<T> tx(s);
  return {std::move(tx), Receiver<T>(std::move(s))};
}

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool closed = false;
};
}  // namespace detail

template <class T>
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  ReplySender(ReplySender&& o) noexcept : s_(std::move(o.s_)) {}
  ReplySender& operator=(ReplySender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~ReplySender() { close(); }
  void send(T v) {
    if (!s_) return;
    {
      std::lock_guard l(s_->mu);
      s_->value = std::move(v);
      s_->closed = true;
    }
    s_->cv.notify_all();
    s_.reset();
  }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  void close() {
    if (!s_) return;
    {
      std::lock_guard l(s_->mu);
      s_->closed = true;
    }
    s_->cv.notify_all();
    s_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  std::optional<T> wait() {
    std::unique_lock l(s_->mu);
    s_->cv.wait(l, [&] { return s_->closed; });
    return std::move(s_->value);
  }

 private:
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {ReplySender<T>(s), ReplyReceiver<T>(s)};
}

}  // namespace quarn_search::picker::writer
