// The two process-wide worker pools of the search library and the switch that picks the indexing pool.
//
// Contract
// - `search_pool()` runs the parallel parts of searches (scoring, constraint and glob matching, grep). One
//   thread per physical core outside efficiency levels (`non_efficiency_core_count`), named
//   "quarn-search-{i}".
// - `background_pool()` runs index maintenance jobs (scan, post-scan): half the online processors, at least
//   2 (`background_thread_count`), named "quarn-bg-{i}".
// - Each pool is built on first access, exactly once: concurrent first callers wait for the one build. Pools
//   are never torn down. A pool that cannot be built ends the process through `quarn_search::panic`
//   ("creating the search pool failed: ..."); there is no retry and no smaller pool.
// - `set_full_parallel_indexing` is called once by the service at start-up; afterwards `indexing_pool()`
//   is the pool for the parallel steps of scans and post-scan jobs and for the writer's directory walks:
//   the search pool when the switch is on, the background pool otherwise (the jobs themselves always run
//   on the background pool).
// - `non_efficiency_core_count_from` holds the sizing rules as a pure function over a topology reading.
// Thread-safety: all functions may be called from any thread.
#pragma once

#include <cstddef>
#include <string>

#include "platform/cpu/topology.h"
#include "quarn/core/pool/thread_pool.h"

namespace quarn_search::parallelism {

// Sizing rules over one topology reading; `online` is the online processor count (0 when unknown).
// Always at least 1.
std::size_t non_efficiency_core_count_from(const platform::cpu::CoreLevels& levels, long online);
std::size_t non_efficiency_core_count();

// max(2, online / 2); 2 when the count is unknown (0).
std::size_t background_thread_count_from(long online);

std::string search_thread_name(std::size_t index);
std::string background_thread_name(std::size_t index);

// Start handler of both pools. Linux has no user-initiated QoS class: threads stay at normal priority.
void set_thread_qos(std::size_t index);

ThreadPool& search_pool();
ThreadPool& background_pool();

void set_full_parallel_indexing(bool on);
bool full_parallel_indexing();
ThreadPool& indexing_pool();

}  // namespace quarn_search::parallelism
