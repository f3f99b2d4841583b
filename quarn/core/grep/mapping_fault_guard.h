// Reading a file mapping that may shrink underneath.
//
// When a mapped file is truncated (an editor or a checkout rewriting it), touching a page past its new end
// raises SIGBUS, which would kill the whole service. A `MappingReadScope` marks the byte range the calling
// thread is about to read; a process-wide SIGBUS handler (installed on first use, chaining to the previous
// disposition for faults outside any scope) maps a zero page over the faulting page of that range, records
// the damage and lets the read go on. After the read the owner asks `damaged()` and, when true, discards
// everything it derived from the bytes: the file changed while it was read, so it yields no bytes.
//
// Scopes are per thread and do not nest. Pages patched with zeros stay so for the mapping's life; they lie
// past the file's new end.
#pragma once

#include <cstddef>

namespace quarn_search {

class MappingReadScope {
 public:
  // Guards reads of [data, data + size) on this thread until destruction.
  MappingReadScope(const void* data, std::size_t size) noexcept;
  ~MappingReadScope();
  MappingReadScope(const MappingReadScope&) = delete;
  MappingReadScope& operator=(const MappingReadScope&) = delete;

  // Whether a read inside the range faulted since construction.
  bool damaged() const noexcept;
};

}  // namespace quarn_search
