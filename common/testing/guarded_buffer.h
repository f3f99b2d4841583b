// A buffer whose last byte sits right before an inaccessible page: a kernel that reads past the end of its
// input faults at once instead of silently reading a neighbour's bytes.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace common::testing {

struct GuardedBuffer {
  std::uint8_t* page = nullptr;
  std::size_t page_size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  GuardedBuffer() {
    void* p = mmap(nullptr, 2 * page_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    page = static_cast<std::uint8_t*>(p);
    mprotect(page + page_size, page_size, PROT_NONE);
  }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;
  ~GuardedBuffer() { munmap(page, 2 * page_size); }
  // The last n bytes before the guard page (n <= page_size).
  std::uint8_t* tail(std::size_t n) { return page + page_size - n; }
  // Copies `bytes` so that they end at the guard page and returns a view of the copy.
  std::string_view place_at_end(std::string_view bytes) {
    std::uint8_t* p = tail(bytes.size());
    if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
    return {reinterpret_cast<const char*>(p), bytes.size()};
  }
};

}  // namespace common::testing
