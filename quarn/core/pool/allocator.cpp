/*
 * Keeps mimalloc off large OS pages unless the environment mentions them, and makes pool threads
 * give back freed memory.
 */
#include "quarn/core/pool/allocator.h"

#include <cstdlib>

#if QUARN_HAVE_MIMALLOC
#include <mimalloc.h>
#endif

namespace quarn_search::pool {

bool tune_mimalloc(const char* (*getenv_fn)(const char*)) {
  const auto get = getenv_fn ? getenv_fn : +[](const char* n) -> const char* { return std::getenv(n); };
  if (get("MIMALLOC_ALLOW_LARGE_OS_PAGES") != nullptr) return false;
  if (get("MIMALLOC_LARGE_OS_PAGES") != nullptr) return false;
#if QUARN_HAVE_MIMALLOC
  // Option 6: named large_os_pages in the 2.0 series, allow_large_os_pages later.
  mi_option_set(static_cast<mi_option_t>(6), 0);
#endif
  return true;
}

void hint_allocator_collect(ThreadPool& pool) {
#if QUARN_HAVE_MIMALLOC
  // A collect works on the heap of the thread that calls it, so each worker has to run its own.
  pool.broadcast([](std::size_t) { mi_collect(true); });
  mi_collect(true);
#else
  (void)pool;
#endif
}

}  // namespace quarn_search::pool
