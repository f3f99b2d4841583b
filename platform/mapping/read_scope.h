// Reading a file mapping whose file may be shorter than the mapping.
//
// Touching a page of a shared file mapping that lies past the file's end raises SIGBUS, which would kill the
// whole process, not only the reader: a file truncated underneath (an editor or a checkout rewriting it),
// or a store whose damaged data file points reads past its end (LMDB follows page offsets stored in it). A
// `MappingReadScope` marks the byte range the calling thread is about to read; a process-wide SIGBUS handler
// (installed on first use, chaining to the previous disposition for faults outside any scope) maps a zero
// page over the faulting page of that range, records the fault and lets the read go on. After the read the
// owner asks `faulted()` and, when true, discards whatever it derived from the bytes.
//
// Scopes are per thread and nest: an inner scope replaces the outer one's range until it ends, and a
// fault it saw is also a fault of the outer scope. Pages patched with zeros stay so for the mapping's
// life (they lie past the file's end).
#pragma once

#include <cstddef>

namespace platform::mapping {

class MappingReadScope {
 public:
  // Guards reads of [data, data + size) on this thread until destruction; size 0 guards nothing.
  MappingReadScope(const void* data, std::size_t size) noexcept;
  ~MappingReadScope();
  MappingReadScope(const MappingReadScope&) = delete;
  MappingReadScope& operator=(const MappingReadScope&) = delete;

  // Whether a read inside the range faulted since construction.
  bool faulted() const noexcept;

 private:
  std::size_t outer_start_;
  std::size_t outer_end_;
  int outer_faulted_;
};

// Whether the innermost scope of this thread has seen a fault (false outside any scope).
bool read_faulted() noexcept;

}  // namespace platform::mapping
