// The shared run time: started by the first environment, stopped by the last, started again later;
// work posted while stopped runs after the next start; environments entering and leaving from
// several threads at once.
#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "transport/node/runtime.h"

using tovanik::transport::node::RunTime;

namespace {

// Runs a task on the run time and waits (bounded) for it.
bool runs(RunTime& rt) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  asio::post(rt.executor(), [done] { done->set_value(); });
  return future.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

TEST(RunTime, FirstEnterStartsLastLeaveStopsAndLaterEnterRestarts) {
  RunTime rt(2);
  EXPECT_FALSE(rt.running());
  EXPECT_EQ(rt.enter(), 1u);
  EXPECT_TRUE(rt.running());
  EXPECT_TRUE(runs(rt));
  EXPECT_EQ(rt.enter(), 2u);
  EXPECT_EQ(rt.leave(), 1u);
  EXPECT_TRUE(rt.running());
  EXPECT_TRUE(runs(rt));
  EXPECT_EQ(rt.leave(), 0u);
  EXPECT_FALSE(rt.running());
  EXPECT_EQ(rt.leave(), 0u);  // an extra leave changes nothing

  // Work posted while stopped waits for the next start.
  std::atomic<bool> ran{false};
  asio::post(rt.executor(), [&] { ran = true; });
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(rt.enter(), 1u);
  EXPECT_TRUE(runs(rt));
  EXPECT_TRUE(ran.load());
  rt.leave();
}

TEST(RunTime, EnvironmentsComeAndGoFromManyThreads) {
  RunTime rt(3);
  rt.enter();  // one environment stays throughout
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        rt.enter();
        asio::post(rt.executor(), [&] { ++done; });
        rt.leave();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(rt.running());
  EXPECT_TRUE(runs(rt));
  // Every posted task runs on the run time that never stopped.
  for (int i = 0; i < 1000 && done.load() < 200; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(done.load(), 200);
  EXPECT_EQ(rt.leave(), 0u);
  EXPECT_FALSE(rt.running());
}

TEST(RunTime, StopAndRestartWhileTasksArePosted) {
  RunTime rt(2);
  std::atomic<bool> stop{false};
  std::atomic<int> posted{0};
  std::atomic<int> ran{0};
  std::thread poster([&] {
    while (!stop) {
      asio::post(rt.executor(), [&] { ++ran; });
      ++posted;
    }
  });
  for (int i = 0; i < 20; ++i) {
    rt.enter();
    rt.leave();
  }
  stop = true;
  poster.join();
  rt.enter();
  EXPECT_TRUE(runs(rt));
  rt.leave();
  EXPECT_EQ(ran.load(), posted.load());
}

}  // namespace
