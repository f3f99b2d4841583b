/*
 * Thin wrappers over mmap and munmap that turn MAP_FAILED, which is not null, into a null pointer,
 * so that callers need one check.
 */
#include "platform/mapping/memory_map.h"

#include <sys/mman.h>

namespace platform::mapping {

void* map_file_read_only(int fd, std::size_t length) noexcept {
  if (length == 0) return nullptr;
  void* p = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void* map_anonymous(std::size_t length, bool huge_pages) noexcept {
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
  if (huge_pages) ::madvise(p, length, MADV_HUGEPAGE);
#else
  (void)huge_pages;
#endif
  return p;
}

void unmap(void* base, std::size_t length) noexcept {
  // `length` must be the mapped length, since munmap releases only the range it is given.
  if (base) ::munmap(base, length);
}

}  // namespace platform::mapping
