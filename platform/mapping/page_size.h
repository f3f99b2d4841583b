// The size of a memory page, the unit of mappings and of the stores' map sizes.
// Thread-safety: any thread.
#pragma once

#include <cstddef>

namespace platform::mapping {

// The system's page size in bytes; 0 when the system does not tell.
std::size_t page_size() noexcept;

}  // namespace platform::mapping
