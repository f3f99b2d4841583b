/*
 * Keeps callbacks in a node guarded by a mutex and runs them on the cancelling thread once the
 * mutex is released, so they may use the token themselves. A child token has its own node and is
 * cancelled through a callback in its parent's list.
 */
#include "common/async/cancellation.h"

#include <algorithm>

namespace common::async {

CancellationToken::Registration& CancellationToken::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    node_ = std::move(other.node_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void CancellationToken::Registration::reset() {
  auto node = node_.lock();
  node_.reset();
  // The node may be gone already, and id 0 marks a registration that holds nothing.
  if (!node || id_ == 0) return;
  std::move_only_function<void()> dropped;  // destroyed outside the lock: it may own other nodes
  {
    std::lock_guard<std::mutex> lock(node->mu);
    auto it = std::find_if(node->callbacks.begin(), node->callbacks.end(),
                           [&](const auto& entry) { return entry.first == id_; });
    if (it != node->callbacks.end()) {
      dropped = std::move(it->second);
      node->callbacks.erase(it);
    }
  }
  id_ = 0;
}

CancellationToken::CancellationToken() : node_(std::make_shared<detail::CancelNode>()) {}

void CancellationToken::cancel() const {
  std::vector<std::pair<std::uint64_t, std::move_only_function<void()>>> callbacks;
  {
    std::lock_guard<std::mutex> lock(node_->mu);
    if (node_->cancelled.load(std::memory_order_relaxed)) return;
    node_->cancelled.store(true, std::memory_order_release);
    // Emptying the list under the lock ensures that a callback is either run here or withdrawn by
    // reset, not both. A later reset finds no entry and does not wait for a callback still
    // running.
    callbacks.swap(node_->callbacks);
  }
  for (auto& entry : callbacks) entry.second();
}

bool CancellationToken::is_cancelled() const { return node_->cancelled.load(std::memory_order_acquire); }

CancellationToken CancellationToken::child() const {
  auto node = std::make_shared<detail::CancelNode>();
  node->parent = node_;
  std::weak_ptr<detail::CancelNode> weak = node;
  // Held weakly, so the parent's list does not keep a dropped child alive.
  node->in_parent = on_cancel([weak] {
    if (auto child = weak.lock()) CancellationToken(std::move(child)).cancel();
  });
  return CancellationToken(std::move(node));
}

CancellationToken::Registration CancellationToken::on_cancel(std::move_only_function<void()> fn) const {
  {
    std::lock_guard<std::mutex> lock(node_->mu);
    if (!node_->cancelled.load(std::memory_order_relaxed)) {
      const std::uint64_t id = node_->next_id++;
      node_->callbacks.emplace_back(id, std::move(fn));
      return Registration(node_, id);
    }
  }
  fn();
  return Registration();
}

}  // namespace common::async
