// A prefilter runs on every haystack of every search: it allocates nothing, and the general forms' typo
// scratch grows only when a kind meets a larger budget for the first time.
#include <atomic>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "quarn/core/prefilter/match_indices_with_typo_limit.h"
#include "quarn/core/prefilter/tests/prefilter_support.h"

namespace {
std::atomic<long> g_allocations{0};
}

// Counting replacements of the global allocation functions, backed by malloc/free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  std::size_t align = static_cast<std::size_t>(a);
  if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace quarn_search::neo_plinket::test {
namespace {

TEST(PrefilterAllocation, NothingPerHaystack) {
  const std::vector<std::string> hays = {"src/main.rs", "",  "x", std::string(5000, 'q') + "abcé", "abcdefé",
                                         "éé€€" + std::string(40, 'z'), std::string(33, 'a')};
  for (bool unicode : {false, true}) {
    for (std::uint16_t k : {0, 1, 2, 3, 7}) {
      SingleKind kind = typo_kind("abcdefé", k, unicode);
      for (Form form : {Form::Production, Form::General}) {
        run_prefilter<common::simd::Sse>(kind, bytes(hays[0]), hays[0].size(), form);  // sizes the scratch
        const long before = g_allocations.load();
        int passes = 0;
        for (int round = 0; round < 20; ++round)
          for (const std::string& h : hays) passes += run_prefilter<common::simd::Sse>(kind, bytes(h), h.size(), form) ? 1 : 0;
        EXPECT_EQ(g_allocations.load() - before, 0) << "unicode " << unicode << " k " << k;
        EXPECT_GT(passes, 0);
      }
      // A rejected haystack costs the kernels nothing either (with k = 7 the seven characters of the
      // character-rule needle all may be typos, so nothing is rejected there).
      if (unicode && k == 7) continue;
      const std::string miss(300, 'y');
      const long before = g_allocations.load();
      EXPECT_FALSE(match_indices_with_typo_limit(kind, miss, 0));
      EXPECT_EQ(g_allocations.load() - before, 0);
    }
  }
}

}  // namespace
}  // namespace quarn_search::neo_plinket::test
