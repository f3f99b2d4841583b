#include "quarn/core/walk/nul_scan.h"

#include <gtest/gtest.h>
#include <fcntl.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/testing/temp_tree.h"
#include "platform/fs/fault_injection.h"

namespace quarn_search::walk {
namespace {

std::string with_nul_at(std::size_t size, std::size_t at) {
  std::string s(size, 'x');
  if (at < size) s[at] = '\0';
  return s;
}

// The limit counts bytes read, across buffer refills: a NUL just inside it counts, one just outside not.
TEST(NulScan, FindsANulWithinTheLimitAcrossBufferRefills) {
  struct Case {
    std::string content;
    std::size_t buffer;
    std::uint64_t limit;
    bool found;
  };
  const Case cases[] = {
      {"", 8, 100, false},
      {with_nul_at(1, 0), 8, 100, true},
      {with_nul_at(50, 49), 8, 100, true},    // in the last refill
      {with_nul_at(50, 49), 8, 50, true},     // the last byte the limit allows
      {with_nul_at(50, 49), 8, 49, false},    // one past it
      {with_nul_at(50, 16), 8, 17, true},     // the first byte of the third refill
      {with_nul_at(50, 16), 8, 16, false},
      {with_nul_at(4096, 4095), 4096, 4096, true},
      {with_nul_at(5000, 4096), 4096, 4096, false},
      {with_nul_at(50, 50), 8, 100, false},   // no NUL at all
  };
  common::testing::TempTree tree;
  platform::fs::FileSystem fs;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.content.size() << " bytes, buffer " << c.buffer << ", limit " << c.limit);
    const auto path = tree.file("f", c.content);
    const int fd = fs.open_regular(AT_FDCWD, path.c_str(), false);
    ASSERT_GE(fd, 0);
    std::vector<char> buffer(c.buffer);
    const auto r = read_has_nul(fs, fd, buffer, c.limit);
    fs.close(fd);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.found);
  }
  EXPECT_FALSE(has_nul({}));
  EXPECT_TRUE(has_nul(std::string_view("a\0", 2)));
}

TEST(NulScan, AReadErrorIsReportedNotTakenAsText) {
  common::testing::TempTree tree;
  const auto path = tree.file("f", with_nul_at(100, 60));
  platform::fs::FaultInjectingFileSystem fs;
  fs.fail_read(path.string(), EIO, 40);  // the NUL lies past the failing read
  const int fd = fs.open_regular(AT_FDCWD, path.c_str(), false);
  ASSERT_GE(fd, 0);
  std::vector<char> buffer(32);
  const auto r = read_has_nul(fs, fd, buffer, 1000);
  fs.close(fd);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EIO);
}

}  // namespace
}  // namespace quarn_search::walk
