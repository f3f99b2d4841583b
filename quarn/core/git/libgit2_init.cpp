/*
 * Starts libgit2 once; threads arriving during the start wait for it.
 */
#include "quarn/core/git/libgit2_init.h"

#include <git2.h>

#include <mutex>

namespace quarn_search {

void ensure_libgit2() {
  static std::once_flag once;
  std::call_once(once, [] { git_libgit2_init(); });
}

}  // namespace quarn_search
