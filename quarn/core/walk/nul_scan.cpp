/*
 * Looks for a NUL byte in a file read in buffer-sized chunks, each passed to has_nul, and gives up
 * at the first read error.
 */
#include "quarn/core/walk/nul_scan.h"

#include <algorithm>

namespace quarn_search::walk {

std::expected<bool, int> read_has_nul(platform::fs::FileSystem& fs, int fd, std::span<char> buffer,
                                      std::uint64_t limit) noexcept {
  std::uint64_t remaining = limit;
  while (remaining > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
    const long n = fs.read(fd, buffer.data(), want);
    if (n < 0) return std::unexpected(static_cast<int>(-n));
    if (n == 0) return false;
    if (has_nul(buffer.first(static_cast<std::size_t>(n)))) return true;
    // Counts the bytes received, so a short read merely leads to another turn.
    remaining -= static_cast<std::uint64_t>(n);
  }
  return false;
}

}  // namespace quarn_search::walk
