// Counting replacements of the global allocation functions, for tests that prove a path allocates
// nothing (or only what it should). Every form of operator new is counted and served by malloc (or
// aligned_alloc), every form of operator delete goes to free.
//
// Replacement functions are defined, not declared, here: include this header in exactly ONE source file
// of a test binary, and keep that binary apart from tests that must not have their allocations replaced.
//
// Two counters: `allocations()` counts every thread (for code that must not allocate at all, whoever
// calls it), `thread_allocations()` only the calling thread (for counting exactly what one call does
// while other threads, such as the test framework's, may allocate). `allocations_of_at_least(2^k)` counts
// every thread's allocations of at least that many bytes (buffers, as opposed to small bookkeeping).
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdlib>
#include <new>

// The replacements pair malloc with free on purpose; once GCC inlines them into a test it takes the
// pairing for a mismatch. Left disabled for the rest of the including file, where that inlining happens.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace common::testing {
namespace counting_allocator_detail {
inline std::atomic<std::size_t> all_threads{0};
inline thread_local std::size_t this_thread = 0;
// by_width[w]: allocations whose size has bit width w, i.e. sizes in [2^(w-1), 2^w).
inline std::array<std::atomic<std::size_t>, 65> by_width{};

inline void count(std::size_t n) noexcept {
  all_threads.fetch_add(1, std::memory_order_relaxed);
  by_width[static_cast<std::size_t>(std::bit_width(n))].fetch_add(1, std::memory_order_relaxed);
  ++this_thread;
}

inline void* allocate(std::size_t n) noexcept {
  count(n);
  return std::malloc(n == 0 ? 1 : n);
}

inline void* allocate(std::size_t n, std::align_val_t a) noexcept {
  count(n);
  const std::size_t align = static_cast<std::size_t>(a);
  const std::size_t size = n == 0 ? 1 : n;
  return std::aligned_alloc(align, (size + align - 1) / align * align);  // a multiple of the alignment
}
}  // namespace counting_allocator_detail

// Allocations by every thread since the program started.
inline std::size_t allocations() noexcept {
  return counting_allocator_detail::all_threads.load(std::memory_order_relaxed);
}

// Allocations by every thread of at least `size` bytes (a power of two) since the program started.
inline std::size_t allocations_of_at_least(std::size_t size) noexcept {
  std::size_t total = 0;
  for (std::size_t w = static_cast<std::size_t>(std::bit_width(size)); w < counting_allocator_detail::by_width.size(); ++w) {
    total += counting_allocator_detail::by_width[w].load(std::memory_order_relaxed);
  }
  return total;
}

// Allocations by the calling thread since it started.
inline std::size_t thread_allocations() noexcept { return counting_allocator_detail::this_thread; }

}  // namespace common::testing

void* operator new(std::size_t n) {
  if (void* p = common::testing::counting_allocator_detail::allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return common::testing::counting_allocator_detail::allocate(n);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return ::operator new(n, t); }
void* operator new(std::size_t n, std::align_val_t a) {
  if (void* p = common::testing::counting_allocator_detail::allocate(n, a)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return ::operator new(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return common::testing::counting_allocator_detail::allocate(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t& t) noexcept {
  return ::operator new(n, a, t);
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
