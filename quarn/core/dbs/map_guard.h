// Reading a store's data map when its file may be shorter than the map.
//
// LMDB maps the whole map size of a data file and follows page offsets and node offsets stored in it. A
// damaged file (random bytes over its pages) or one truncated underneath points reads past the file's end,
// which raises SIGBUS and would kill every index of the process, not only the one whose store it is. A
// `MapReadScope` marks the data map the calling thread is about to read; a process-wide SIGBUS handler
// (installed on first use, chaining to the previous disposition for faults outside any scope) maps a
// zero page over the faulting page of that range, records the fault and lets the read go on. The owner
// then treats the store as damaged: whatever was read meanwhile is discarded and nothing is committed.
//
// Scopes are per thread and nest: an inner scope replaces the outer one's range until it ends, and a
// fault it saw is also a fault of the outer scope. Pages patched with zeros stay so for the mapping's
// life (they lie past the file's end and the store is not read again).
#pragma once

#include <cstddef>

namespace quarn_search::dbs {

class MapReadScope {
 public:
  // Guards reads of [data, data + size) on this thread until destruction; size 0 guards nothing.
  MapReadScope(const void* data, std::size_t size) noexcept;
  ~MapReadScope();
  MapReadScope(const MapReadScope&) = delete;
  MapReadScope& operator=(const MapReadScope&) = delete;

  // Whether a read inside the range faulted since construction.
  bool faulted() const noexcept;

 private:
  std::size_t outer_start_;
  std::size_t outer_end_;
  int outer_faulted_;
};

// Whether the innermost scope of this thread has seen a fault (false outside any scope).
bool map_read_faulted() noexcept;

}  // namespace quarn_search::dbs
