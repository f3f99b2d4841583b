/*
 * Checks that splitting a range of items into blocks for a thread pool gives the same output as a
 * plain loop. The first test pins the numbers of the plan; the others run jobs on small pools
 * through SearchBlocks and check what lands in the output vector. The ordering test and sequential
 * share pick, so both sides filter by the same rule. Its slow runs swap in a clock that moves on
 * each reading, so time limits are reached without real waiting.
 */
#include "quarn/core/pool/search_blocks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <stdexcept>
#include <thread>

using namespace quarn_search;
using namespace quarn_search::parallelism;

namespace {

std::unique_ptr<ThreadPool> make_blocks_pool(std::size_t threads) {
  ThreadPool::Options o;
  o.threads = threads;
  o.thread_name = [](std::size_t i) { return "sb-test-" + std::to_string(i); };
  auto p = ThreadPool::build(std::move(o));
  // build reports failure as a value, so it becomes an exception here and the test stops before *p
  // is read.
  if (!p) throw std::runtime_error(p.error().display());
  return std::move(*p);
}

// A clock that advances 4 ms per reading: every worker stops after its second or third block, so a call
// runs in many waves.
std::atomic<std::uint64_t> g_fake_ns{0};
std::uint64_t fake_clock() { return g_fake_ns.fetch_add(4'000'000); }

// Keeps multiples of 3, mapped to their square, and skips whole blocks in [1000, 3000).
std::optional<std::uint64_t> pick(std::size_t i) {
  if (i >= 1000 && i < 3000) return std::nullopt;
  if (i % 3) return std::nullopt;
  // Squares outgrow 32 bits: the largest index kept for 100000 items, 99999, gives 9999800001.
  return std::uint64_t{i} * i;
}

std::vector<std::uint64_t> sequential(std::size_t n) {
  // 42 is also what the ordering test puts in its output beforehand, so the comparison shows that
  // results are appended after existing elements.
  std::vector<std::uint64_t> out{42};
  for (std::size_t i = 0; i < n; ++i)
    if (auto r = pick(i)) out.push_back(*r);
  return out;
}

}  // namespace

TEST(SearchBlocks, PlanSizing) {
  struct Case {
    std::uint64_t n;
    std::size_t threads;
    BlockLimits limits;
    std::size_t block_len, block_count;
    bool parallel;
  };
  // The expected lengths fit four blocks per usable thread, rounded up and capped by the last
  // limit: 9999 / 32 gives 313, while 10'000'000 / 32 = 312500 is cut to 16384 and so needs 611
  // blocks. 9999 and 10000 lie on either side of the size where kConstraintSelectLimits turns
  // parallel.
  const Case cases[] = {
      {20000, 8, kScoreLimits, 625, 32, true},
      {10'000'000, 8, kScoreLimits, 16384, 611, true},
      {0, 8, kScoreLimits, 1, 0, false},
      {9999, 8, kConstraintSelectLimits, 313, 32, false},
      {10000, 8, kConstraintSelectLimits, 313, 32, true},
      {10000, 1, kConstraintSelectLimits, 2500, 4, false},
      {5, 8, kGrepLimits, 1, 5, true},
      {20000, 8, BlockLimits{1, 8192, 16384}, 5000, 4, false},  // thread cap 1
      {3, 8, BlockLimits{0, 0, 16384}, 1, 3, true},
  };
  for (const auto& c : cases) {
    const auto p = BlockPlan::make(c.n, c.threads, c.limits);
    EXPECT_EQ(p.block_len, c.block_len) << c.n;
    EXPECT_EQ(p.block_count, c.block_count) << c.n;
    EXPECT_EQ(p.parallel, c.parallel) << c.n;
  }
}

TEST(SearchBlocks, SequentialCasesRunOneJobOnTheCallingThread) {
  auto pool = make_blocks_pool(4);
  // The first pair has too few items to go parallel, the second is capped at one thread. 9999
  // items plan as 32 blocks on 8 threads, yet the job must get [0, n) in one call.
  for (auto [n, limits] : {std::pair{std::size_t{9999}, kConstraintSelectLimits},
                           std::pair{std::size_t{50000}, BlockLimits{1, 10000, 16384}}}) {
    // calls and where are plain variables without a lock, which works only because the job runs on
    // this thread.
    int calls = 0;
    std::thread::id where;
    std::vector<int> out;
    SearchBlocks::extend_in(*pool, n, limits, out, no_scratch, [&](NoScratch&, std::size_t b, std::size_t e, std::vector<int>& o) {
      ++calls;
      where = std::this_thread::get_id();
      EXPECT_EQ(b, 0u);
      EXPECT_EQ(e, n);
      o.push_back(1);
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(where, std::this_thread::get_id());
    EXPECT_EQ(out.size(), 1u);
  }
  // No items: no job runs and the output is unchanged.
  std::vector<int> out{7};
  SearchBlocks::extend_in(*pool, 0, kGrepLimits, out, no_scratch,
                          [&](NoScratch&, std::size_t, std::size_t, std::vector<int>&) { FAIL() << "job ran"; });
  EXPECT_EQ(out, std::vector<int>{7});
}

TEST(SearchBlocks, OutputsInItemOrderWhateverTheThreadsAndTiming) {
  const std::size_t n = 100000;
  const auto expected = sequential(n);
  for (std::size_t threads : {1u, 2u, 4u, 8u}) {
    auto pool = make_blocks_pool(threads);
    for (bool slow : {false, true}) {
      BlockLimits limits = kConstraintSelectLimits;
      if (slow) limits.now_ns = &fake_clock;
      std::atomic<int> scratch_built{0};
      std::vector<std::uint64_t> out{42};
      SearchBlocks::extend_filter_map(
          *pool, n, limits, out,
          [&] {
            scratch_built.fetch_add(1);
            return std::vector<int>{};
          },
          [](std::vector<int>&, std::size_t i) { return pick(i); });
      EXPECT_EQ(out, expected) << threads << " threads, slow=" << slow;
      // Scratch is built at most once per thread for the whole call, even when the clock splits it
      // into many waves.
      EXPECT_LE(static_cast<std::size_t>(scratch_built.load()), std::max<std::size_t>(threads, 1));
    }
  }
}

TEST(SearchBlocks, JobExceptionReachesTheCaller) {
  auto pool = make_blocks_pool(4);
  std::vector<int> out{1, 2};
  EXPECT_THROW(SearchBlocks::extend_filter_map(*pool, 50000, kConstraintSelectLimits, out, no_scratch,
                                               [](NoScratch&, std::size_t i) -> std::optional<int> {
                                                 if (i == 33333) throw std::runtime_error("boom");
                                                 return static_cast<int>(i);
                                               }),
               std::runtime_error);
  // Other items may have produced values before 33333 throws; none of them may show up in out.
  EXPECT_EQ(out, (std::vector<int>{1, 2}));
}
