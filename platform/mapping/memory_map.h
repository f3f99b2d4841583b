// Mappings a caller owns and releases itself: the bytes of an open file, read-only, and anonymous memory
// for large tables. Failures give a null pointer; nothing is logged.
//
// Thread safety: stateless; any thread.
#pragma once

#include <cstddef>

namespace platform::mapping {

// The first `length` bytes of the open file `fd`, mapped private and read-only; null on failure or for
// a zero length. A file that shrinks afterwards faults when read past its end (see read_scope.h).
void* map_file_read_only(int fd, std::size_t length) noexcept;

// `length` bytes of private zeroed memory, read and write, without a swap reservation; with
// `huge_pages` the kernel is asked to back it with huge pages (advice only: a refusal changes nothing).
// Null on failure.
void* map_anonymous(std::size_t length, bool huge_pages) noexcept;

// Releases a mapping of the two calls above; a null base is ignored.
void unmap(void* base, std::size_t length) noexcept;

}  // namespace platform::mapping
