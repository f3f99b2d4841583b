#include "platform/mapping/read_own_memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <array>
#include <cstdint>

#include "platform/mapping/page_size.h"

namespace platform::mapping {
namespace {

TEST(ReadOwnMemory, CopiesMappedBytesAndRefusesPagesItCannotRead) {
  const std::array<std::uint64_t, 2> words = {0x0123456789abcdefULL, 42};
  std::array<std::uint64_t, 2> copy{};
  ASSERT_TRUE(read_own_memory(words.data(), copy.data(), sizeof(words)));
  EXPECT_EQ(copy, words);

  const std::size_t page = page_size();
  ASSERT_GT(page, 0U);
  void* pages = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  auto* bytes = static_cast<unsigned char*>(pages);
  ASSERT_EQ(::mprotect(bytes + page, page, PROT_NONE), 0);
  std::uint64_t word = 0;
  // The last word of the readable page, a word across the boundary, a word of the closed page, and
  // an address no process maps.
  bytes[page - 1] = 7;
  EXPECT_TRUE(read_own_memory(bytes + page - sizeof(word), &word, sizeof(word)));
  EXPECT_EQ(word >> 56, 7U);
  EXPECT_FALSE(read_own_memory(bytes + page - 4, &word, sizeof(word)));
  EXPECT_FALSE(read_own_memory(bytes + page, &word, sizeof(word)));
  EXPECT_FALSE(read_own_memory(reinterpret_cast<const void*>(std::uintptr_t{16}), &word, sizeof(word)));
  ::munmap(pages, 2 * page);
}

}  // namespace
}  // namespace platform::mapping
