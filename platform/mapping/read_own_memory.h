// A read of this process's own memory that cannot fault: for probing memory whose layout the caller
// only infers (another component's private records), where a wrong guess must give "no" rather
// than a crash.
// Thread-safety: any thread; bytes that another thread changes meanwhile may be copied torn.
#pragma once

#include <cstddef>

namespace platform::mapping {

// Copies `size` bytes at `address` into `out`; false (and `out` unspecified) when any of them is not
// mapped readable, or when the system refuses this kind of read.
bool read_own_memory(const void* address, void* out, std::size_t size) noexcept;

}  // namespace platform::mapping
