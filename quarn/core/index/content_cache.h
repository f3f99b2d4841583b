// The budget for keeping file contents mapped on their index entries: one per index, shared by the picker
// (which gives a tombstoned entry's share back and resets the counters on a new scan) and by the grep
// workers that map files (which read the counters plainly, so racing workers may overshoot a little).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quarn_search {

// The limits for caching file contents as memory mappings.
struct ContentCacheLimits {
  std::size_t max_files = 10000;
  std::uint64_t max_bytes = 268435456;
  std::uint64_t max_file_size = 10485760;
  bool operator==(const ContentCacheLimits&) const = default;
};

// The limits and the current use.
struct ContentCacheBudget {
  explicit ContentCacheBudget(ContentCacheLimits l = {}) : limits(l) {}
  ContentCacheLimits limits;
  std::atomic<std::size_t> cached_files{0};
  std::atomic<std::uint64_t> cached_bytes{0};
};

}  // namespace quarn_search
