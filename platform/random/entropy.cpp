/*
 * Fills a buffer through repeated getentropy calls and stops at the first error, leaving the bytes
 * already written.
 */
#include "platform/random/entropy.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>

namespace platform::random {

std::expected<void, int> fill_random(void* data, std::size_t size) noexcept {
  auto* at = static_cast<unsigned char*>(data);
  while (size > 0) {
    // A size of 600 is fetched as 256, 256 and 88.
    const std::size_t chunk = std::min<std::size_t>(size, 256);  // getentropy's most per call
    if (::getentropy(at, chunk) != 0) return std::unexpected(errno);
    at += chunk;
    size -= chunk;
  }
  return {};
}

}  // namespace platform::random
