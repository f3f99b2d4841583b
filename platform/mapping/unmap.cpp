/*
 * Wraps munmap, skipping the call for a null base or zero length.
 */
#include "platform/mapping/unmap.h"

#include <sys/mman.h>

namespace platform::mapping {

void unmap(void* base, std::size_t length) noexcept {
  if (base != nullptr && length != 0) ::munmap(base, length);
}

}  // namespace platform::mapping
