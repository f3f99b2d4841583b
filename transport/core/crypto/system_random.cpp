#include "transport/core/crypto/system_random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace tovanik::transport::crypto {

void fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

void system_random(void* /*context*/, std::size_t length, std::uint8_t* out) {
  fill_random(std::span<std::uint8_t>(out, length));
}

}  // namespace tovanik::transport::crypto
