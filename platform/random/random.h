// The kernel's random bytes (getrandom(2)): blocks only until the kernel's pool is first seeded, which
// happens early in boot. EINTR is retried inside.
//
// Thread safety: stateless; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

namespace platform::random {

// Fills all of `out`; the errno of a failure (ENOSYS on a kernel without the call), with `out` then
// partly filled.
std::expected<void, int> fill(std::span<std::uint8_t> out) noexcept;

}  // namespace platform::random
