/*
 * Moves messages through one deque under one mutex and wakes a waiter only when the queue leaves
 * its empty or its full state. Both receive functions end in pop_locked, which also makes up for
 * dropped results and wakes a waiting sender. After close_receiver the senders add nothing more.
 */
#include "watcher/channel.h"

namespace tovanik::watcher {

bool Channel::send_request(Wire request) {
  std::unique_lock lock(mu_);
  writable_.wait(lock, [&] { return receiver_gone_ || queue_.size() < capacity_; });
  if (receiver_gone_) return false;
  queue_.emplace_back(std::move(request));
  if (queue_.size() == 1) readable_.notify_one();  // the receiver waits only on an empty queue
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
  std::vector<platform::fswatch::Result> one;
  one.push_back(std::move(result));
  forward_watcher_results(std::move(one));
}

void Channel::forward_watcher_results(std::vector<platform::fswatch::Result> results) {
  std::lock_guard lock(mu_);
  if (receiver_gone_) return;
  // Taken before the loop: a list of several results leaves a size above 1, so the size test used
  // in send_request would miss the wake-up.
  const bool was_empty = queue_.empty();
  for (auto& result : results) {
    if (queue_.size() >= capacity_) {
      // The rest of the list is dropped too, and one flag stands for all of it.
      dropped_results_ = true;
      break;
    }
    queue_.emplace_back(std::move(result));
  }
  if (was_empty && !queue_.empty()) readable_.notify_one();  // the receiver waits only on an empty queue
}

WatcherInput Channel::pop_locked() {
  WatcherInput out = std::move(queue_.front());
  queue_.pop_front();
  // With the default capacity of 65536, the rescan is queued when a pop leaves 32767 messages. It
  // joins the tail, so older messages are handled first.
  if (dropped_results_ && queue_.size() < capacity_ / 2) {
    dropped_results_ = false;
    platform::fswatch::Event rescan;
    rescan.rescan = true;
    queue_.emplace_back(std::in_place_type<platform::fswatch::Result>, std::move(rescan));
  }
  if (queue_.size() + 1 == capacity_) writable_.notify_one();  // senders wait only on a full queue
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
  // Set under the lock before the wake-up, so a waiting send_request sees it and returns false.
  receiver_gone_ = true;
  queue_.clear();
  writable_.notify_all();
}

}  // namespace tovanik::watcher
