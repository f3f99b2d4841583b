// SearchBlocks: the one parallel map of the search library. A caller has `item_count` items, a job that
// turns a contiguous block of them into output records, and wants all outputs appended to one list in item
// order, exactly as if the job had run once over the whole range on the calling thread.
//
// Contract
// - Plan: threads = pool size, lowered to the call site's `thread_cap` (0 = none), at least 1;
//   block_len = ceil(item_count / (4 * threads)), at most `max_block_len`, at least 1;
//   block_count = ceil(item_count / block_len). Parallel when threads >= 2, block_count >= 2 and
//   item_count >= `parallel_min_len`; otherwise one job call over the whole range on the calling thread.
// - Parallel: waves of min(threads, blocks left) workers (one per slot; slot 0 runs inside the wave's
//   scope body); each worker takes block indices from a shared counter, builds its slot's scratch value
//   on its first block (at most once per slot per call), and stops after the block during which 10 ms
//   have passed since it started, so long calls leave room for other searches between waves. Non-empty
//   block outputs are joined in ascending block order with one reservation.
// - The caller's output list keeps the records it held before the call, ahead of the new ones.
// - An exception thrown by a job reaches the caller after its wave; the call's partial results are dropped.
// - The job must depend only on its block's items and read-only shared state.
// Thread safety: jobs run concurrently on the pool's threads; each slot (and its scratch) is used by one
// worker at a time.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "quarn/core/pool/parallelism.h"
#include "quarn/core/pool/thread_pool.h"

namespace quarn_search::parallelism {

// Limits fixed by each call site.
struct BlockLimits {
  std::size_t thread_cap = 0;  // 0: no cap beyond the pool size
  std::size_t parallel_min_len = 0;
  std::size_t max_block_len = 16384;
  // Monotonic clock in nanoseconds for the worker time slice; null = steady clock. Tests inject one.
  std::uint64_t (*now_ns)() = nullptr;
};

inline constexpr std::uint64_t kWorkerSliceNs = 10'000'000;

// Call sites with fixed limits. Sites whose thread cap is the caller's thread limit set `thread_cap`.
inline constexpr BlockLimits kScoreLimits{0, 8192, 16384};
inline constexpr BlockLimits kMatchPathsLimits{0, 2048, 2048};
inline constexpr BlockLimits kFrecencyTotalsLimits{0, 32768, 65536};
inline constexpr BlockLimits kRankByFrecencyLimits{0, 65536, 65536};
inline constexpr BlockLimits kConstraintSelectLimits{0, 10000, 16384};
inline constexpr BlockLimits kGlobMatchLimits{0, 10000, 16384};
inline constexpr BlockLimits kGrepLimits{0, 2, 8};

struct BlockPlan {
  std::uint64_t item_count = 0;
  std::size_t threads = 1;
  std::size_t block_len = 1;
  std::size_t block_count = 0;
  bool parallel = false;

  static BlockPlan make(std::uint64_t item_count, std::size_t pool_threads, const BlockLimits& limits) {
    BlockPlan p;
    p.item_count = item_count;
    p.threads = pool_threads;
    if (limits.thread_cap) p.threads = std::min(p.threads, limits.thread_cap);
    p.threads = std::max<std::size_t>(p.threads, 1);
    const std::uint64_t per = 4 * static_cast<std::uint64_t>(p.threads);
    std::uint64_t len = (item_count + per - 1) / per;
    len = std::min<std::uint64_t>(len, limits.max_block_len);
    p.block_len = static_cast<std::size_t>(std::max<std::uint64_t>(len, 1));
    p.block_count = item_count == 0 ? 0 : static_cast<std::size_t>((item_count + p.block_len - 1) / p.block_len);
    p.parallel = p.threads >= 2 && p.block_count >= 2 && item_count >= limits.parallel_min_len;
    return p;
  }
};

class SearchBlocks {
 public:
  // job(scratch, begin, end, out): appends the outputs of items [begin, end) to `out`.
  template <class Out, class MakeScratch, class Job>
  static void extend_in(ThreadPool& pool, std::size_t item_count, const BlockLimits& limits, std::vector<Out>& out,
                        MakeScratch&& make_scratch, Job&& job) {
    using Scratch = std::invoke_result_t<MakeScratch&>;
    const BlockPlan plan = BlockPlan::make(item_count, pool.thread_count(), limits);
    if (plan.block_count == 0) return;
    if (!plan.parallel) {
      Scratch scratch = make_scratch();
      job(scratch, std::size_t{0}, item_count, out);
      return;
    }

    struct Slot {
      std::optional<Scratch> scratch;
      std::vector<std::pair<std::size_t, std::vector<Out>>> pairs;
    };
    const std::size_t slot_count = std::min(plan.block_count, plan.threads);
    std::vector<Slot> slots(slot_count);
    std::atomic<std::uint64_t> next{0};
    std::vector<std::pair<std::size_t, std::vector<Out>>> combined;
    auto now = limits.now_ns ? limits.now_ns : &steady_now_ns;

    auto worker = [&](Slot& slot) {
      const std::uint64_t start = now();
      for (;;) {
        const std::uint64_t b = next.fetch_add(1, std::memory_order_relaxed);
        if (b >= plan.block_count) return;
        if (!slot.scratch) slot.scratch.emplace(make_scratch());
        const std::size_t begin = static_cast<std::size_t>(b) * plan.block_len;
        const std::size_t end = std::min(item_count, begin + plan.block_len);
        std::vector<Out> block_out;
        job(*slot.scratch, begin, end, block_out);
        if (!block_out.empty()) slot.pairs.emplace_back(static_cast<std::size_t>(b), std::move(block_out));
        const std::uint64_t t = now();
        if (t >= start && t - start >= kWorkerSliceNs) return;
      }
    };

    while (next.load(std::memory_order_relaxed) < plan.block_count) {
      const std::size_t left = plan.block_count - static_cast<std::size_t>(next.load(std::memory_order_relaxed));
      const std::size_t jobs = std::min(plan.threads, left);
      pool.scope([&](ThreadPool::Scope& s) {
        for (std::size_t k = 1; k < jobs; ++k) s.spawn([&worker, &slots, k] { worker(slots[k]); });
        worker(slots[0]);
      });
      for (Slot& slot : slots) {
        for (auto& p : slot.pairs) combined.push_back(std::move(p));
        slot.pairs.clear();
      }
    }

    std::sort(combined.begin(), combined.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t total = 0;
    for (const auto& p : combined) total += p.second.size();
    out.reserve(out.size() + total);
    for (auto& p : combined) {
      for (auto& rec : p.second) out.push_back(std::move(rec));
      std::vector<Out>().swap(p.second);
    }
  }

  // Per-item form: f(scratch, index) -> std::optional<Out>; present results are appended in item order.
  template <class Out, class MakeScratch, class F>
  static void extend_filter_map(ThreadPool& pool, std::size_t item_count, const BlockLimits& limits,
                                std::vector<Out>& out, MakeScratch&& make_scratch, F&& f) {
    extend_in(pool, item_count, limits, out, std::forward<MakeScratch>(make_scratch),
              [&f](auto& scratch, std::size_t begin, std::size_t end, std::vector<Out>& o) {
                for (std::size_t i = begin; i < end; ++i) {
                  if (auto r = f(scratch, i)) o.push_back(std::move(*r));
                }
              });
  }

  // The same on the process-wide search pool.
  template <class Out, class MakeScratch, class Job>
  static void extend_in(std::size_t item_count, const BlockLimits& limits, std::vector<Out>& out,
                        MakeScratch&& make_scratch, Job&& job) {
    extend_in(search_pool(), item_count, limits, out, std::forward<MakeScratch>(make_scratch), std::forward<Job>(job));
  }
  template <class Out, class MakeScratch, class F>
  static void extend_filter_map(std::size_t item_count, const BlockLimits& limits, std::vector<Out>& out,
                                MakeScratch&& make_scratch, F&& f) {
    extend_filter_map(search_pool(), item_count, limits, out, std::forward<MakeScratch>(make_scratch),
                      std::forward<F>(f));
  }

 private:
  static std::uint64_t steady_now_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  }
};

// For call sites without scratch.
struct NoScratch {};
inline NoScratch no_scratch() { return {}; }

}  // namespace quarn_search::parallelism
