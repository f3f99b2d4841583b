/*
 * Checks the pool sizing rules on hand-made topology readings, then the real process-wide pools
 * and the allocator switch. The sizing tests are pure functions of their tables. The pool tests
 * share state with the whole process: the pools stay alive once built, and the indexing switch
 * keeps its value from one test to the next.
 */
#include "quarn/core/pool/parallelism.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "quarn/core/pool/allocator.h"

namespace quarn_search::parallelism {
namespace {

using platform::cpu::CoreLevel;
using platform::cpu::CoreLevels;

// Builds a consistent reading, with the count equal to the list's length. Leaving out `level0`
// makes that fallback unreadable, which is how a case reaches the online count.
CoreLevels levels(std::vector<CoreLevel> ls, std::optional<std::int32_t> level0 = std::nullopt) {
  CoreLevels t;
  t.level_count = static_cast<std::int32_t>(ls.size());
  t.levels = std::move(ls);
  t.level0_physical_cores = level0;
  return t;
}

TEST(CoreCount, DecisionRules) {
  struct Case {
    const char* what;
    CoreLevels topo;
    long online;
    std::size_t want;
  };
  // Each row gives level 0 and the online count as well, so the expected number shows which rule
  // decided. In the unknown name row the 8 already added is discarded and level 0 gives 3; in the
  // overflow row INT32_MAX plus 1 does not fit, so level 0 gives 9.
  const std::vector<Case> cases = {
      {"performance 8 + efficiency 4", levels({{"Performance", 8}, {"efficiency", 4}}, 8), 8, 8},
      {"letter case ignored", levels({{"PERFORMANCE", 6}, {"EFFICIENCY", 2}}, 6), 8, 6},
      {"super and performance add up", levels({{"super", 2}, {"performance", 4}, {"efficiency", 4}}, 2), 10, 6},
      {"standard counts", levels({{"standard", 12}}, 12), 12, 12},
      {"unknown name falls back to level 0", levels({{"performance", 8}, {"turbo", 4}}, 3), 16, 3},
      {"no levels: level 0", levels({}, 5), 16, 5},
      {"all efficiency: level 0", levels({{"efficiency", 4}}, 4), 16, 4},
      {"all efficiency, no level 0: online", levels({{"efficiency", 4}}), 16, 16},
      {"unreadable name", levels({{std::nullopt, 4}}, 2), 16, 2},
      {"empty name", levels({{"", 4}}, 2), 16, 2},
      {"negative core count", levels({{"performance", -1}}, 2), 16, 2},
      {"unreadable topology: online", CoreLevels{}, 7, 7},
      {"nothing readable: 4", CoreLevels{}, 0, 4},
      {"level 0 zero: online", levels({{"efficiency", 4}}, 0), 3, 3},
      {"overflow falls back", levels({{"performance", INT32_MAX}, {"super", 1}}, 9), 16, 9},
  };
  for (const auto& c : cases) EXPECT_EQ(non_efficiency_core_count_from(c.topo, c.online), c.want) << c.what;

  // A negative count is refused before the loop, and level 0 (6) wins over the online count (8).
  CoreLevels negative_count;
  negative_count.level_count = -1;
  negative_count.level0_physical_cores = 6;
  EXPECT_EQ(non_efficiency_core_count_from(negative_count, 8), 6u);
  CoreLevels short_list = levels({{"performance", 4}}, 4);
  short_list.level_count = 2;  // second level unreadable
  EXPECT_EQ(non_efficiency_core_count_from(short_list, 8), 4u);
}

TEST(CoreCount, BackgroundPoolSize) {
  // The minimum of 2 holds up to 5 processors; 6 is the first count whose half exceeds it. Odd
  // counts round down, and 0 stands for unknown.
  const std::pair<long, std::size_t> table[] = {{0, 2}, {1, 2}, {4, 2}, {5, 2}, {6, 3},
                                                {7, 3}, {8, 4}, {10, 5}, {16, 8}};
  for (const auto& [online, want] : table) EXPECT_EQ(background_thread_count_from(online), want) << online;
}

// Linux lists each thread of the process as a directory here, whose `comm` file holds the thread's
// name.
std::set<std::string> thread_names() {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string n;
    std::getline(in, n);
    names.insert(n);
  }
  return names;
}

TEST(Pools, BuiltOnceWithNamedThreads) {
  ThreadPool& s = search_pool();
  EXPECT_EQ(&s, &search_pool());
  EXPECT_EQ(s.thread_count(), non_efficiency_core_count());
  ThreadPool& b = background_pool();
  EXPECT_EQ(b.thread_count(), background_thread_count_from(platform::cpu::online_processors()));
  // Every worker has named itself once it has run a job.
  s.parallel_for(s.thread_count() * 4, 1, [](std::size_t, std::size_t) {});
  std::atomic<std::size_t> seen{0};
  b.scope([&](ThreadPool::Scope&) {});
  for (ThreadPool* p : {&s, &b}) {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t n = 0;
    // A broadcast reaches every worker, which ordinary jobs do not guarantee, since a few threads
    // could take them all.
    p->broadcast([&](std::size_t) {
      std::lock_guard<std::mutex> g(mu);
      ++n;
      // Notified with the mutex held: the waiter cannot return and destroy `cv` until this worker
      // has finished with it.
      cv.notify_one();
    });
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return n == p->thread_count(); });
  }
  const auto names = thread_names();
  // The kernel keeps 15 characters of a thread name. "quarn-search-10" just fits, while
  // "quarn-search-100" is cut to the same text, so the expected name is cut as well.
  for (std::size_t i = 0; i < s.thread_count(); ++i)
    EXPECT_TRUE(names.count(search_thread_name(i).substr(0, 15))) << search_thread_name(i);
  for (std::size_t i = 0; i < b.thread_count(); ++i) EXPECT_TRUE(names.count(background_thread_name(i)));
  (void)seen;
}

// Expects the switch to be off at the start, so it relies on no earlier test leaving it on.
// Comparing addresses is enough, since each pool is a single object.
TEST(Pools, IndexingPoolFollowsSwitch) {
  EXPECT_FALSE(full_parallel_indexing());
  EXPECT_EQ(&indexing_pool(), &background_pool());
  set_full_parallel_indexing(true);
  EXPECT_EQ(&indexing_pool(), &search_pool());
  // Put back because the switch outlives this test.
  set_full_parallel_indexing(false);
}

TEST(Allocator, LargePagesLeftAloneWhenUserSetThem) {
  // The unary plus turns the lambda into the plain function pointer that `tune_mimalloc` takes. A
  // null result means the variable is not set; the two stubs below each set just one name, showing
  // that either is enough.
  const auto none = +[](const char*) -> const char* { return nullptr; };
  const auto legacy = +[](const char* n) -> const char* {
    return std::string_view(n) == "MIMALLOC_LARGE_OS_PAGES" ? "1" : nullptr;
  };
  const auto modern_empty = +[](const char* n) -> const char* {
    return std::string_view(n) == "MIMALLOC_ALLOW_LARGE_OS_PAGES" ? "" : nullptr;
  };
  EXPECT_TRUE(pool::tune_mimalloc(none));
  EXPECT_FALSE(pool::tune_mimalloc(legacy));
  EXPECT_FALSE(pool::tune_mimalloc(modern_empty));
  pool::hint_allocator_collect(background_pool());  // returns without waiting
}

}  // namespace
}  // namespace quarn_search::parallelism
