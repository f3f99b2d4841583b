// Giving back a memory mapping: the owner of a mapping made elsewhere (a file's bytes mapped for reading,
// an anonymous slab) releases it here, so that the owner needs no system header.
//
// Thread safety: any thread; a range must not be unmapped twice or while another thread reads it.
#pragma once

#include <cstddef>

namespace platform::mapping {

// Unmaps [base, base + length) (length rounded up to pages by the system); null or 0 does nothing.
void unmap(void* base, std::size_t length) noexcept;

}  // namespace platform::mapping
