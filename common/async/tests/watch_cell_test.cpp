/*
 * Checks that a wait on a WatchCell ends with the newest value and version, or empty on
 * cancellation, with setter and canceller threads racing the waiting coroutine.
 */
#include "common/async/watch_cell.h"

#include <thread>

#include <gtest/gtest.h>

#include "common/async/tests/io_threads.h"

namespace common::async {
namespace {

using Seen = std::optional<std::pair<int, std::uint64_t>>;

asio::awaitable<Seen> changed(WatchCell<int>& cell, std::uint64_t since, CancellationToken cancel) {
  co_return co_await cell.async_changed(since, cancel);
}

TEST(WatchCell, WaitersSeeTheLatestValueOrCancellation) {
  testing::IoThreads io;
  WatchCell<int> cell(7);
  EXPECT_EQ(cell.get(), std::make_pair(7, std::uint64_t{0}));

  CancellationToken never;
  std::thread setter([&] { cell.set(8); });
  // The order of set and wait does not matter: version 1 already differs from 0 if the set came
  // first.
  Seen first = io.run(changed(cell, 0, never));
  setter.join();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, 8);
  EXPECT_EQ(first->second, 1u);

  Seen at_once = io.run(changed(cell, 0, never));
  ASSERT_TRUE(at_once) << "an older version completes at once";
  EXPECT_EQ(at_once->second, 1u);

  CancellationToken cancel;
  std::thread canceller([&] { cancel.cancel(); });
  // Version 1 is the current one, so nothing but the cancellation can end this wait.
  EXPECT_FALSE(io.run(changed(cell, 1, cancel)));
  canceller.join();
}

}  // namespace
}  // namespace common::async
