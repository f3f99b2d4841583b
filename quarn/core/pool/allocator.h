// Allocator controls over mimalloc, the process-wide allocator of quarn-mcp.
//
// Contract
// - `tune_mimalloc` turns mimalloc's large OS pages off unless the user configured them: when neither
//   "MIMALLOC_ALLOW_LARGE_OS_PAGES" nor "MIMALLOC_LARGE_OS_PAGES" exists (any value, also empty) the option
//   is set to 0; otherwise mimalloc applies the variable itself. Returns whether it set the option. Meant to
//   run once, before main (the executable calls it from a high-priority static constructor).
// - `hint_allocator_collect(pool)` broadcasts a forced collect to every worker of `pool` (each runs it when
//   it next looks for work), then collects on the calling thread and returns without waiting.
// - In builds without mimalloc (sanitizer builds) both only do the bookkeeping: nothing to tune or collect.
// Thread-safety: callable from any thread.
#pragma once

#include "quarn/core/pool/thread_pool.h"

namespace quarn_search::pool {

// `getenv` is injectable so the decision can be tested without touching the process environment.
bool tune_mimalloc(const char* (*getenv_fn)(const char*) = nullptr);
void hint_allocator_collect(ThreadPool& pool);

}  // namespace quarn_search::pool
