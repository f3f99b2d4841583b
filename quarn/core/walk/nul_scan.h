// The content test behind every "binary file" rule: a NUL byte among the first bytes of a file. Each rule
// keeps its own read limit and what a hit means to it (the walk's sniff of a few name patterns, the content
// index's prefix, grep's sniff); this is only the scan. Safe from any thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <expected>
#include <span>

#include "platform/fs/fs.h"

namespace quarn_search::walk {

// Whether a NUL byte occurs among `bytes`.
inline bool has_nul(std::span<const char> bytes) noexcept {
  return !bytes.empty() && std::memchr(bytes.data(), 0, bytes.size()) != nullptr;
}

// Reads `fd` from its offset, `buffer` at a time, until the end of the file, `limit` bytes or the first
// NUL byte, and says whether a NUL byte was read; a read error gives its errno. The caller closes `fd`.
std::expected<bool, int> read_has_nul(platform::fs::FileSystem& fs, int fd, std::span<char> buffer,
                                      std::uint64_t limit) noexcept;

}  // namespace quarn_search::walk
