// libgit2 needs one process-wide initialisation before its first call.
#pragma once

namespace quarn_search {

// Initialises libgit2 once per process (safe from any thread).
void ensure_libgit2();

}  // namespace quarn_search
