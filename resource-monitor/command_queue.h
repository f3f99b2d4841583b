// The bounded queue between the command reader thread and the main loop.
//
// One sender, one receiver. A send blocks while `capacity` items wait and fails once the receiver
// is gone; items come out in the order they went in; after the sender closes, the items still
// queued are delivered before the queue reports itself closed. A receive may carry a deadline.
//
// Thread safety: all methods may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <variant>

namespace tovanik::monitor {

template <typename T>
class BoundedQueue {
 public:
  struct Timeout {};
  struct Closed {};
  using Received = std::variant<T, Timeout, Closed>;

  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  // Blocks while the queue is full. False when the receiver has gone: the item is dropped.
  bool send(T item) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return items_.size() < capacity_ || receiver_gone_; });
    if (receiver_gone_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // The sender is done; the receiver drains what is queued, then sees Closed.
  void close_sender() {
    std::lock_guard lock(mutex_);
    sender_closed_ = true;
    not_empty_.notify_all();
  }

  // The receiver is done; a blocked or later send fails.
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    not_full_.notify_all();
  }

  // Waits for an item until `deadline` (or without limit when there is none).
  Received receive(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    auto ready = [&] { return !items_.empty() || sender_closed_; };
    if (deadline) {
      if (!not_empty_.wait_until(lock, *deadline, ready)) return Timeout{};
    } else {
      not_empty_.wait(lock, ready);
    }
    if (items_.empty()) return Closed{};
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool sender_closed_ = false;
  bool receiver_gone_ = false;
};

}  // namespace tovanik::monitor
