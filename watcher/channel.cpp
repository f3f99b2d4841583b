#include "watcher/channel.h"

namespace tovanik::watcher {

bool Channel::send_request(Wire request) {
  std::unique_lock lock(mu_);
  writable_.wait(lock, [&] { return receiver_gone_ || queue_.size() < capacity_; });
  if (receiver_gone_) return false;
  queue_.emplace_back(std::move(request));
  readable_.notify_one();
  return true;
}

void Channel::send_input_closed() {
  std::lock_guard lock(mu_);
  if (receiver_gone_) return;
  // Always accepted, even when full: it is sent once and must follow every request.
  queue_.emplace_back(InputClosed{});
  readable_.notify_one();
}

void Channel::forward_watcher_result(platform::fswatch::Result result) {
  std::lock_guard lock(mu_);
  if (receiver_gone_) return;
  if (queue_.size() >= capacity_) {
    dropped_results_ = true;
    return;
  }
  queue_.emplace_back(std::move(result));
  readable_.notify_one();
}

WatcherInput Channel::pop_locked() {
  WatcherInput out = std::move(queue_.front());
  queue_.pop_front();
  if (dropped_results_ && queue_.size() < capacity_ / 2) {
    dropped_results_ = false;
    queue_.emplace_back(platform::fswatch::Result{platform::fswatch::Event{platform::fswatch::EventKind::other, {}, true}});
  }
  writable_.notify_one();
  return out;
}

WatcherInput Channel::receive() {
  std::unique_lock lock(mu_);
  readable_.wait(lock, [&] { return !queue_.empty(); });
  return pop_locked();
}

std::optional<WatcherInput> Channel::try_receive() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  return pop_locked();
}

void Channel::close_receiver() {
  std::lock_guard lock(mu_);
  receiver_gone_ = true;
  queue_.clear();
  writable_.notify_all();
}

}  // namespace tovanik::watcher
