// CancellationToken: a node of a cancellation tree shared by the tasks of one job.
//
// Contract
// - A token is a shared handle: copies refer to the same node. `cancel()` is idempotent and sticky (a node
//   never becomes un-cancelled). Cancelling a node cancels every child made by `child()`, transitively;
//   cancelling a child never affects its parent. A child made from an already cancelled node starts
//   cancelled.
// - `on_cancel(fn)` runs `fn` exactly once when the node is cancelled: inline in `on_cancel` when it already
//   is, otherwise on the thread that calls `cancel()` (of this node or of an ancestor), after the node's
//   internal lock was released. The returned `Registration` withdraws the callback when dropped. A callback
//   whose cancellation had already begun may still run once while (or shortly after) its Registration is
//   dropped, so a callback must reach its state through shared ownership, never through a raw pointer
//   to something the dropping side frees.
// - A child holds its parent's node alive; a parent only holds a withdrawable callback to each child, which
//   is withdrawn when the child's last handle goes, so a long-lived parent does not accumulate dead children.
// - `async_wait()` completes once the node is cancelled, on the waiter's associated executor (never inline
//   inside `cancel()`). It stays listed until then; a wait on a node that is never cancelled ends only when
//   the node's last handle goes, which drops the waiting handler without calling it.
// Thread-safety: every member is safe to call from any thread on shared copies.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace common::async {

namespace detail {
struct CancelNode;
}

class CancellationToken {
 public:
  // Withdraws an `on_cancel` callback when dropped (see the contract above for a callback already running).
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&& other) noexcept;
    ~Registration() { reset(); }
    void reset();
    // Keeps the callback listed for the life of the node.
    void release() { node_.reset(); }

   private:
    friend class CancellationToken;
    Registration(std::weak_ptr<detail::CancelNode> node, std::uint64_t id) : node_(std::move(node)), id_(id) {}
    std::weak_ptr<detail::CancelNode> node_;
    std::uint64_t id_ = 0;
  };

  // A new root node, not cancelled.
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;
  // A new node below this one.
  CancellationToken child() const;
  bool same_node(const CancellationToken& other) const { return node_ == other.node_; }
  [[nodiscard]] Registration on_cancel(std::move_only_function<void()> fn) const;

  // Completes when the token is cancelled.
  template <class Token = asio::use_awaitable_t<>>
  auto async_wait(Token&& token = {}) const;

 private:
  explicit CancellationToken(std::shared_ptr<detail::CancelNode> node) : node_(std::move(node)) {}
  std::shared_ptr<detail::CancelNode> node_;
};

namespace detail {

struct CancelNode {
  std::mutex mu;
  std::atomic<bool> cancelled{false};
  std::uint64_t next_id = 1;
  std::vector<std::pair<std::uint64_t, std::move_only_function<void()>>> callbacks;
  std::shared_ptr<CancelNode> parent;              // keeps the ancestors alive
  CancellationToken::Registration in_parent;  // withdrawn when this node dies
};

// Wraps a completion handler so it can be invoked once from any thread: the call posts the handler to
// its associated executor (the awaiting coroutine's), never running it inline.
template <class Handler, class... Args>
std::move_only_function<void(Args...)> post_once(Handler handler) {
  auto ex = asio::get_associated_executor(handler);
  return [h = std::move(handler), ex](Args... args) mutable {
    asio::post(ex, [h = std::move(h), ... a = std::move(args)]() mutable { std::move(h)(std::move(a)...); });
  };
}

}  // namespace detail

template <class Token>
auto CancellationToken::async_wait(Token&& token) const {
  return asio::async_initiate<Token, void()>(
      [](auto handler, std::shared_ptr<detail::CancelNode> node) {  // see the note in async_mutex.h
        auto fire = std::make_shared<std::move_only_function<void()>>(
            detail::post_once<decltype(handler)>(std::move(handler)));
        // The callback stays listed until cancel() runs it or the node dies (which drops the handler and
        // with it the abandoned waiting coroutine).
        CancellationToken(node).on_cancel([fire] { (*fire)(); }).release();
      },
      token, node_);
}

}  // namespace common::async
