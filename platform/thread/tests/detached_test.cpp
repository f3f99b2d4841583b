// Starting threads: named before their body runs; counted detached threads run until their body returns and
// what it held is released.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/thread/start.h"

namespace {

using platform::thread::current_thread_name;
using platform::thread::detached_running;
using platform::thread::set_current_thread_name;
using platform::thread::start_detached;
using platform::thread::start_thread;
using platform::thread::wait_detached;

constexpr auto kLimit = std::chrono::seconds(30);  // a failure bound only

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
  std::string name;
};

TEST(Detached, CountedUntilTheBodyAndItsCapturesAreGone) {
  ASSERT_TRUE(wait_detached(kLimit));
  auto gate = std::make_shared<Gate>();
  auto held = std::make_shared<int>(7);
  start_detached("quarn-index-writer", [gate, held] {
    std::unique_lock l(gate->mu);
    gate->name = current_thread_name();
    gate->entered = true;
    gate->cv.notify_all();
    gate->cv.wait(l, [&] { return gate->open; });
  });
  {
    std::unique_lock l(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(l, kLimit, [&] { return gate->entered; }));
  }
  EXPECT_EQ(detached_running(), 1u);
  EXPECT_EQ(gate->name, "quarn-index-wri");
  EXPECT_FALSE(wait_detached(std::chrono::milliseconds(0)));
  {
    std::lock_guard l(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  ASSERT_TRUE(wait_detached(kLimit));
  EXPECT_EQ(detached_running(), 0u);
  EXPECT_EQ(held.use_count(), 1);  // the thread's copy was released before it counted as ended
}

TEST(Detached, ManyThreadsAllEnd) {
  auto n = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 16; ++i) start_detached("test-many", [n] { n->fetch_add(1); });
  ASSERT_TRUE(wait_detached(kLimit));
  EXPECT_EQ(n->load(), 16);
  EXPECT_EQ(n.use_count(), 1);
}

// A joinable thread carries its name (cut to what the kernel keeps) from before its body runs; without a
// name it keeps the starter's.
TEST(StartThread, NamesTheThreadBeforeTheBody) {
  ASSERT_TRUE(set_current_thread_name("starter"));
  const struct {
    std::string name;
    std::string seen;
  } cases[] = {{"quarn-watch-callback", "quarn-watch-cal"}, {"short", "short"}, {"", "starter"}};
  for (const auto& c : cases) {
    std::string seen;
    auto body = [&seen, owned = std::make_unique<int>(1)] { seen = current_thread_name(); };  // move-only
    std::thread t = start_thread(c.name, std::move(body));
    t.join();
    EXPECT_EQ(seen, c.seen) << c.name;
  }
}

}  // namespace
