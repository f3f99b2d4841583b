#include "platform/mapping/read_own_memory.h"

#include <sys/uio.h>
#include <unistd.h>

namespace platform::mapping {

bool read_own_memory(const void* address, void* out, std::size_t size) noexcept {
  if (size == 0) return true;
  // The kernel copies through the page tables and reports EFAULT for an unmapped or unreadable
  // page instead of raising a signal in this process.
  iovec local{out, size};
  iovec remote{const_cast<void*>(address), size};
  const ssize_t copied = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
  return copied == static_cast<ssize_t>(size);
}

}  // namespace platform::mapping
