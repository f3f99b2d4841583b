#include "transport/core/crypto/system_random.h"

#include <cstdlib>

#include "platform/random/random.h"

namespace tovanik::transport::crypto {

void fill_random(std::span<std::uint8_t> out) {
  // Without the kernel's random bytes no key or nonce can be made: nothing sensible is left to do.
  if (!platform::random::fill(out)) std::abort();
}

void system_random(void* /*context*/, std::size_t length, std::uint8_t* out) {
  fill_random(std::span<std::uint8_t>(out, length));
}

}  // namespace tovanik::transport::crypto
