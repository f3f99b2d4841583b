// Random bytes from the system's entropy source, for identifiers that must not repeat across processes.
// Thread-safety: any thread.
#pragma once

#include <cstddef>
#include <expected>

namespace platform::random {

// Fills `size` bytes at `data`; blocks only before the system's source is first seeded. The errno
// (positive) when the source fails.
std::expected<void, int> fill_random(void* data, std::size_t size) noexcept;

}  // namespace platform::random
