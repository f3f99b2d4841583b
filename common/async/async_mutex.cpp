#include "common/async/async_mutex.h"

#include <algorithm>

namespace common::async {

void AsyncMutex::Guard::unlock() {
  if (auto state = std::move(state_)) state->release();
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::MutexState>()) {}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

std::size_t AsyncMutex::waiters() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->queue.size();
}

namespace detail {

void MutexState::enqueue(CancellationToken cancel,
                         std::move_only_function<void(std::optional<AsyncMutex::Guard>)> done) {
  auto waiter = std::make_shared<MutexWaiter>();
  waiter->complete = std::move(done);
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!locked) {
      locked = true;
      waiter->complete(AsyncMutex::Guard(shared_from_this()));
      return;
    }
    queue.push_back(waiter);
  }
  // Registered outside the lock: an already cancelled token runs the callback inline.
  std::weak_ptr<MutexState> weak = weak_from_this();
  auto registration = cancel.on_cancel([weak, waiter] {
    auto self = weak.lock();
    if (!self) return;
    std::move_only_function<void(std::optional<AsyncMutex::Guard>)> complete;
    {
      std::lock_guard<std::mutex> lock(self->mu);
      auto it = std::find(self->queue.begin(), self->queue.end(), waiter);
      if (it == self->queue.end()) return;  // granted already: the grant stands
      self->queue.erase(it);
      complete = std::move(waiter->complete);
    }
    complete(std::nullopt);
  });
  std::lock_guard<std::mutex> lock(mu);
  // Only keep the registration while the waiter still waits; otherwise it is dropped here, after the fact.
  if (std::find(queue.begin(), queue.end(), waiter) != queue.end()) waiter->on_cancel = std::move(registration);
}

void MutexState::release() {
  std::shared_ptr<MutexWaiter> next;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (queue.empty()) {
      locked = false;
      return;
    }
    next = std::move(queue.front());
    queue.pop_front();
  }
  // The mutex stays locked: ownership passes to `next`. Its registration is withdrawn outside our lock
  // (the token's callback takes our lock).
  next->on_cancel.reset();
  next->complete(AsyncMutex::Guard(shared_from_this()));
}

}  // namespace detail
}  // namespace common::async
