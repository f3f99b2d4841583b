/*
 * Calls getrandom until the whole span is filled, since one call may return fewer bytes than
 * asked.
 */
#include "platform/random/random.h"

#include <errno.h>
#include <sys/random.h>

namespace platform::random {

std::expected<void, int> fill(std::span<std::uint8_t> out) noexcept {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // Nothing was copied, so the same range is requested again.
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace platform::random
