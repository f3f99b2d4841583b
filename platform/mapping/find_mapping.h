// Where this process has mapped a file: some libraries map a file themselves and do not say where.
// Thread-safety: any thread; reads the process's mapping list once per call.
#pragma once

#include <cstddef>
#include <utility>

namespace platform::mapping {

// The range of this process's shared mapping of the file open as `fd`, mapped from offset 0; an empty range
// ({nullptr, 0}) when there is none or the list cannot be read.
std::pair<const void*, std::size_t> find_shared_mapping(int fd) noexcept;

}  // namespace platform::mapping
