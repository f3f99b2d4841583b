/*
 * Asks sysconf for the page size, turning its -1 into 0.
 */
#include "platform/mapping/page_size.h"

#include <unistd.h>

namespace platform::mapping {

std::size_t page_size() noexcept {
  const long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<std::size_t>(page) : 0;
}

}  // namespace platform::mapping
