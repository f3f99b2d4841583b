/*
 * Drives RunTime in both flavours through build, block_on and shutdown, using small coroutines
 * that either suspend or throw. Shutdown returns true when everything stops within the limit and
 * false when work is still stuck.
 */
#include "quarn/mcp/run_time.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace quarn_mcp {
namespace {

using namespace std::chrono_literals;

// Waiting on the timer forces a real suspension, so block_on must run the event loop to get the
// sum rather than receive it at once.
asio::awaitable<int> add_later(int a, int b) {
  asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
  co_await t.async_wait(asio::use_awaitable);
  co_return a + b;
}

asio::awaitable<int> fails() {
  throw std::runtime_error("boom");
  // Never reached, but its presence makes the function a coroutine, so the exception surfaces
  // through block_on instead of at the call to fails().
  co_return 0;
}

TEST(RunTime, CurrentThreadRunsOnCaller) {
  auto rt = RunTime::build(RunTime::Flavour::CurrentThread);
  ASSERT_TRUE(rt.has_value());
  EXPECT_EQ((*rt)->worker_count(), 0u);
  EXPECT_EQ((*rt)->block_on(add_later(2, 3)), 5);
  EXPECT_THROW((*rt)->block_on(fails()), std::runtime_error);
  EXPECT_TRUE((*rt)->shutdown(1s));
}

TEST(RunTime, MultiThreadUsesWorkers) {
  auto rt = RunTime::build(RunTime::Flavour::MultiThread);
  ASSERT_TRUE(rt.has_value());
  EXPECT_GE((*rt)->worker_count(), 2u);
  EXPECT_EQ((*rt)->block_on(add_later(4, 5)), 9);
  EXPECT_TRUE((*rt)->shutdown(1s));
}

TEST(RunTime, ShutdownAbandonsStuckBlockingWorkAfterLimit) {
  auto rt = RunTime::build(RunTime::Flavour::CurrentThread);
  ASSERT_TRUE(rt.has_value());
  auto release = std::make_shared<std::promise<void>>();
  auto started = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  // The job holds its own shared references because it can outlive the run time that abandons it.
  asio::post((*rt)->blocking(), [released, started] {
    started->set_value();
    released.wait();
  });
  // Without this wait, shutdown could begin before the job occupies its thread, and the timeout
  // would not be tested reliably.
  started->get_future().wait();
  EXPECT_FALSE((*rt)->shutdown(50ms));
  release->set_value();  // lets the abandoned thread finish before the test process ends
}

}  // namespace
}  // namespace quarn_mcp
