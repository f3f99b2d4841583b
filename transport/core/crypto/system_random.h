// The operating system's random source (getrandom), and an adaptor in the shape nettle expects.
// Thread-safe. Failure of the kernel source is not recoverable and aborts the process: a key made
// from anything weaker would be worse than no key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tovanik::transport::crypto {

void fill_random(std::span<std::uint8_t> out);

// Matches nettle_random_func; the context is unused.
void system_random(void* context, std::size_t length, std::uint8_t* out);

}  // namespace tovanik::transport::crypto
