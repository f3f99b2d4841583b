/*
 * Checks the cancellation tree and the things built on it: callbacks, child nodes, the awaitable
 * wait and the polling flag. Most cases cancel from the test thread, where callbacks run inline,
 * so plain counters can be read straight after cancel(). The concurrent cases use atomics or the
 * IoThreads pool and join their threads before the locals they capture go away.
 */
#include "common/async/cancellation.h"

#include "common/async/cancel_flag.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/tests/io_threads.h"

namespace common::async {
namespace {

TEST(CancellationToken, TreePropagatesDownwardsOnly) {
  CancellationToken root;
  auto child = root.child();
  auto grandchild = child.child();
  auto sibling = root.child();
  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());
  root.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_TRUE(root.child().is_cancelled()) << "a child of a cancelled node starts cancelled";
}

TEST(CancellationToken, CallbacksRunOnceAndCanBeWithdrawn) {
  CancellationToken token;
  int kept = 0, withdrawn = 0;
  // The Registration needs a name: as an unnamed temporary it would be dropped at the end of the
  // statement and withdraw the callback.
  auto keep = token.on_cancel([&] { ++kept; });
  auto drop = token.on_cancel([&] { ++withdrawn; });
  drop.reset();
  token.cancel();
  token.cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(withdrawn, 0);
  int late = 0;
  auto inline_run = token.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1) << "registering on a cancelled token runs the callback at once";
}

TEST(CancellationToken, DeadChildrenLeaveNoCallbackBehind) {
  CancellationToken root;
  // Each pass builds a chain of two nodes and drops it within the statement, so root outlives 1000
  // dead subtrees before it is cancelled.
  for (int i = 0; i < 1000; ++i) (void)root.child().child();
  // The only way to observe the list is through its effect: cancelling runs no stale callback and a
  // fresh child still follows the root.
  auto child = root.child();
  root.cancel();
  EXPECT_TRUE(child.is_cancelled());
}

TEST(CancellationToken, ConcurrentCancelRunsEachCallbackOnce) {
  for (int round = 0; round < 50; ++round) {
    CancellationToken root;
    auto child = root.child();
    std::atomic<int> calls{0};
    auto r1 = child.on_cancel([&] { calls++; });
    auto r2 = root.on_cancel([&] { calls++; });
    std::vector<std::thread> threads;
    // Threads 1 and 3 cancel root while 0 and 2 cancel child, so the child's callback can be
    // reached directly or through its parent.
    for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { (t % 2 ? root : child).cancel(); });
    // One cancel() may return while another thread is still running a callback, so the count is
    // final only after all four joins.
    for (auto& t : threads) t.join();
    EXPECT_EQ(calls.load(), 2);
  }
}

TEST(CancellationToken, AsyncWaitCompletesOnCancel) {
  testing::IoThreads io;
  CancellationToken token;
  // The cancel may land before or after the wait is registered, and the wait has to complete in
  // both orders.
  std::thread canceller([&] { token.cancel(); });
  bool done = io.run([](CancellationToken t) -> asio::awaitable<bool> {
    co_await t.async_wait();
    co_return t.is_cancelled();
  }(token));
  canceller.join();
  EXPECT_TRUE(done);
}

// The polling flag follows its token whether the cancel comes before or after the flag was taken, directly
// or from an ancestor, and a sibling's cancel leaves it down.
TEST(CancelFlag, RaisedWithItsToken) {
  for (const bool before : {false, true}) {
    for (const bool through_parent : {false, true}) {
      CancellationToken root;
      CancellationToken token = root.child();
      CancellationToken sibling = root.child();
      const CancellationToken& cancelling = through_parent ? root : token;
      if (before) cancelling.cancel();
      auto flag = cancel_flag(token);
      sibling.cancel();
      // The sibling's cancel must change nothing: the flag is up here only if the token or its
      // root was cancelled before the flag was taken.
      EXPECT_EQ(flag->load(), before) << before << through_parent;
      // In the rounds where before is true this is a second cancel, which must leave the flag up.
      cancelling.cancel();
      EXPECT_TRUE(flag->load()) << before << through_parent;
    }
  }
  // The flag outlives the token.
  std::shared_ptr<const std::atomic<bool>> flag;
  {
    CancellationToken token;
    flag = cancel_flag(token);
    token.cancel();
  }
  EXPECT_TRUE(flag->load());
}

}  // namespace
}  // namespace common::async
