/*
 * Sizes, builds and hands out the two process-wide pools. The search pool's size comes from the
 * topology reading, with fallbacks when that reading cannot be used; the background pool's size
 * comes from the online processor count alone. Each accessor builds its pool under its own once
 * flag, so using one does not create the other, and `indexing_pool` only chooses between them by
 * the atomic switch.
 */
#include "quarn/core/pool/parallelism.h"

#include <atomic>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "common/utf8/utf8.h"
#include "quarn/core/crash/panic.h"

namespace quarn_search::parallelism {
namespace {

// Sum of the physical cores of the levels that are not efficiency levels; nullopt sends the caller to the
// fallbacks (unreadable level, unknown level name, overflow).
std::optional<std::size_t> sum_of_fast_levels(const platform::cpu::CoreLevels& t) {
  if (!t.level_count || *t.level_count < 0) return std::nullopt;
  std::int32_t sum = 0;
  for (std::int32_t i = 0; i < *t.level_count; ++i) {
    // The reported count may exceed the levels actually read; a partial sum would be too small, so
    // the whole reading is dropped.
    if (static_cast<std::size_t>(i) >= t.levels.size()) return std::nullopt;
    const auto& level = t.levels[static_cast<std::size_t>(i)];
    if (!level.name || level.name->empty()) return std::nullopt;
    if (!level.physical_cores || *level.physical_cores < 0) return std::nullopt;
    const std::string_view name = *level.name;
    using common::utf8::ascii_iequals;
    // Skipped only after its core count was checked, so a missing or negative count on an
    // efficiency level also rejects the reading.
    if (ascii_iequals(name, "efficiency")) continue;
    if (!ascii_iequals(name, "performance") && !ascii_iequals(name, "standard") && !ascii_iequals(name, "super"))
      return std::nullopt;
    if (__builtin_add_overflow(sum, *level.physical_cores, &sum)) return std::nullopt;
  }
  // Zero means that no fast level was found, for example with efficiency levels only, and sends
  // the caller to the fallbacks.
  if (sum > 0) return static_cast<std::size_t>(sum);
  return std::nullopt;
}

std::once_flag search_once, background_once;
ThreadPool* search_pool_ptr = nullptr;
ThreadPool* background_pool_ptr = nullptr;
std::atomic<bool> full_parallel{false};

ThreadPool* build_pool(std::size_t count, std::string (*name)(std::size_t), std::string_view which) {
  auto pool = ThreadPool::build({count, name, set_thread_qos});
  if (!pool) panic(fmt::format("creating the {} pool failed: {}", which, pool.error().display()));
  // Ownership is given up on purpose: no destructor runs at exit, so references handed out stay
  // valid.
  return pool->release();  // lives until the process exits
}

}  // namespace

std::size_t non_efficiency_core_count_from(const platform::cpu::CoreLevels& levels, long online) {
  // Order of trust: the sum of fast levels, then level 0, then the online count, then 4. With
  // levels performance 8 and an unknown name, level 0 of 3 and 16 online, the result is 3.
  if (const auto sum = sum_of_fast_levels(levels)) return *sum;
  if (levels.level0_physical_cores && *levels.level0_physical_cores > 0)
    return static_cast<std::size_t>(*levels.level0_physical_cores);
  if (online > 0) return static_cast<std::size_t>(online);
  return 4;
}

std::size_t non_efficiency_core_count() {
  return non_efficiency_core_count_from(platform::cpu::read_core_levels(), platform::cpu::online_processors());
}

std::size_t background_thread_count_from(long online) {
  if (online <= 0) return 2;
  // Integer division rounds down: 7 online gives 3, while 5 gives 2, which is also the minimum.
  const auto half = static_cast<std::size_t>(online) / 2;
  return half > 2 ? half : 2;
}

std::string search_thread_name(std::size_t index) { return fmt::format("quarn-search-{}", index); }
std::string background_thread_name(std::size_t index) { return fmt::format("quarn-bg-{}", index); }

void set_thread_qos(std::size_t) {}

ThreadPool& search_pool() {
  std::call_once(search_once,
                 [] { search_pool_ptr = build_pool(non_efficiency_core_count(), search_thread_name, "search"); });
  return *search_pool_ptr;
}

ThreadPool& background_pool() {
  std::call_once(background_once, [] {
    background_pool_ptr = build_pool(background_thread_count_from(platform::cpu::online_processors()),
                                     background_thread_name, "background");
  });
  return *background_pool_ptr;
}

void set_full_parallel_indexing(bool on) { full_parallel.store(on, std::memory_order_release); }
bool full_parallel_indexing() { return full_parallel.load(std::memory_order_acquire); }
ThreadPool& indexing_pool() { return full_parallel_indexing() ? search_pool() : background_pool(); }

}  // namespace quarn_search::parallelism
