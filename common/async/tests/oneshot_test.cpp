/*
 * Checks that a oneshot channel delivers exactly one outcome: a value, closed or cancelled. A
 * second thread acts on the sender or the token while a coroutine on the IoThreads pool receives,
 * so the two sides can meet in either order. The last test sends a mutex guard as the value, which
 * makes a lost or leaked value visible as a mutex that stays locked.
 */
#include "common/async/oneshot.h"

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/async/async_mutex.h"
#include "common/async/tests/io_threads.h"

namespace common::async {
namespace {

using Result = std::expected<std::string, RecvError>;

// Taking rx by value puts the receiver in the coroutine frame, where it lives until the outcome
// has arrived.
asio::awaitable<Result> receive(OneshotReceiver<std::string> rx, CancellationToken cancel) {
  co_return co_await rx.async_receive(cancel);
}

TEST(Oneshot, OutcomesTable) {
  testing::IoThreads io;
  struct Case {
    const char* name;
    bool send_first, drop_sender, cancel;
    Result want;
  };
  const Case cases[] = {
      {"value before the receive", true, false, false, Result("v")},
      {"value after the receive starts", false, false, false, Result("v")},
      {"sender dropped without a value", false, true, false, std::unexpected(RecvError::closed)},
      {"cancelled first", false, false, true, std::unexpected(RecvError::cancelled)},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = make_oneshot<std::string>();
    CancellationToken cancel;
    if (c.send_first) {
      EXPECT_TRUE(tx.send("v"));
    }
    std::thread other([&] {
      if (c.cancel) {
        // tx stays alive in the loop body, so the channel is not closed and cancelled is the only
        // outcome possible.
        cancel.cancel();
      } else if (c.drop_sender) {
        // The local takes over the sender and is destroyed at the end of this branch, which closes
        // the channel without a value.
        auto gone = std::move(tx);
      } else if (!c.send_first) {
        tx.send("v");
      }
    });
    EXPECT_EQ(io.run(receive(std::move(rx), cancel)), c.want) << c.name;
    other.join();
  }
}

TEST(Oneshot, SendToDroppedReceiverFails) {
  auto [tx, rx] = make_oneshot<int>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
}

// A value that owns a lock guard and races a cancellation: exactly one outcome, and the guard is released
// whichever side wins.
TEST(Oneshot, LosingValueReleasesWhatItOwns) {
  testing::IoThreads io(4);
  AsyncMutex mutex;
  for (int round = 0; round < 200; ++round) {
    auto [tx, rx] = make_oneshot<AsyncMutex::Guard>();
    CancellationToken cancel;
    auto guard = mutex.try_lock();
    // Besides starting the round, this checks that the previous one gave the mutex back, whether
    // its guard was received or dropped.
    ASSERT_TRUE(guard) << "round " << round;
    std::thread sender([tx = std::move(tx), g = std::move(*guard)]() mutable { tx.send(std::move(g)); });
    std::thread canceller([&] { cancel.cancel(); });
    bool got = io.run([](OneshotReceiver<AsyncMutex::Guard> rx, CancellationToken c) -> asio::awaitable<bool> {
      auto r = co_await rx.async_receive(c);
      co_return r.has_value();
    }(std::move(rx), cancel));
    sender.join();
    canceller.join();
    (void)got;
  }
  EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
}  // namespace common::async
