// Content loading and binary sniffing when the file system refuses: calls failed through the platform::fs
// seam. A file that cannot be opened, stat-ed or read whole gives no bytes (never the part read before the
// failure), nothing is cached, no descriptor is left open, and the same file loads again once the fault
// is gone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "platform/fs/fs.h"
#include "quarn/core/grep/binary_sniff.h"
#include "quarn/core/grep/content_loading.h"
#include "quarn/core/grep/open_beneath.h"
#include "quarn/core/grep/tests/file_fixture.h"

namespace quarn_search {
namespace {

using testing::EntryList;
using common::testing::TempTree;
using Source = LoadedBytes::Source;

enum class Call { OpenBase, Open, StatFd, Read, ReadAfterPart };

// Fails one kind of call with `error`; counts the descriptors it hands out and takes back.
struct FaultyFs : platform::fs::FileSystem {
  Call call = Call::Read;
  int error = 0;
  int opened = 0, closed = 0;

  int counted(int fd) {
    if (fd >= 0) ++opened;
    return fd;
  }
  int open_directory(int dir_fd, const char* name, bool no_follow = false) noexcept override {
    if (call == Call::OpenBase && error) return -error;
    return counted(FileSystem::open_directory(dir_fd, name, no_follow));
  }
  int open_beneath(int dir_fd, const char* name) noexcept override {
    if (call == Call::Open && error) return -error;
    return counted(FileSystem::open_beneath(dir_fd, name));
  }
  int open_regular(int dir_fd, const char* name, bool no_follow) noexcept override {
    if (call == Call::Open && error) return -error;
    return counted(FileSystem::open_regular(dir_fd, name, no_follow));
  }
  int stat(int dir_fd, const char* name, bool follow, unsigned fields, platform::fs::FileStat& out) noexcept override {
    if (call == Call::StatFd && error && name[0] == '\0') return -error;
    return FileSystem::stat(dir_fd, name, follow, fields, out);
  }
  long read(int fd, void* buf, std::size_t size) noexcept override {
    if (call == Call::Read && error) return -error;
    if (call == Call::ReadAfterPart && error) {
      // The first 100 bytes arrive, then the device fails.
      if (part_given) return -error;
      part_given = true;
      return FileSystem::read(fd, buf, size < 100 ? size : 100);
    }
    return FileSystem::read(fd, buf, size);
  }
  void close(int fd) noexcept override {
    ++closed;
    FileSystem::close(fd);
  }
  bool part_given = false;
};

constexpr std::size_t kSmall = 5000;            // read into the worker's buffer
constexpr std::size_t kMid = 20 * 1024;         // mapped and cached on the entry
constexpr std::size_t kBig = 2 * 1024 * 1024;   // mapped into the worker's slot (the cache kept empty)

std::string content(std::size_t size) {
  std::string s(size, 'x');
  for (std::size_t i = 0; i < size; i += 61) s[i] = '\n';
  return s;
}

TEST(ContentLoadingFaults, EachFailedCallSkipsTheFileOrFallsBackToAWholeRead) {
  struct Case {
    const char* what;
    Call call;
    int error;
    std::size_t size;
    std::optional<Source> loaded;  // nullopt: the file gives no bytes
  };
  const Case cases[] = {
      {"base folder not readable", Call::OpenBase, EACCES, kSmall, std::nullopt},
      {"base folder gone", Call::OpenBase, ENOENT, kMid, std::nullopt},
      {"no permission", Call::Open, EACCES, kSmall, std::nullopt},
      {"no permission (mapped)", Call::Open, EACCES, kBig, std::nullopt},
      {"file vanished", Call::Open, ENOENT, kSmall, std::nullopt},
      {"file vanished (cached size)", Call::Open, ENOENT, kMid, std::nullopt},
      {"out of descriptors", Call::Open, EMFILE, kMid, std::nullopt},
      {"path leaves the base", Call::Open, EXDEV, kSmall, std::nullopt},
      {"device error on open", Call::Open, EIO, kBig, std::nullopt},
      {"device error on read", Call::Read, EIO, kSmall, std::nullopt},
      {"no space on read", Call::Read, ENOSPC, kSmall, std::nullopt},
      {"device error part-way", Call::ReadAfterPart, EIO, kSmall, std::nullopt},
      {"no space part-way", Call::ReadAfterPart, ENOSPC, kSmall, std::nullopt},
      // A file that cannot be mapped is read whole when it is small enough for the buffer...
      {"stat fails before caching", Call::StatFd, EIO, kMid, Source::Buffer},
      {"stat refused before caching", Call::StatFd, EACCES, kMid, Source::Buffer},
      // ... and skipped when it is large.
      {"stat fails before a private mapping", Call::StatFd, EIO, kBig, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    EntryList entries;
    GrepWorkerState state;
    ContentCacheBudget budget;
    if (c.size == kBig) budget.limits.max_files = 0;
    const std::string text = content(c.size);
    FileItem& f = entries.add_file(tree, "dir/file.txt", text);
    FaultyFs fs;
    fs.call = c.call;
    fs.error = c.error;
    {
      auto got = load_file_bytes(f, state, entries.view(), tree.root().string(), budget, -1, &fs);
      ASSERT_EQ(got.has_value(), c.loaded.has_value());
      if (got) {
        EXPECT_EQ(got->source, *c.loaded);
        EXPECT_EQ(got->bytes, text);
      }
    }
    EXPECT_EQ(f.content_mapping.load(), nullptr);
    EXPECT_EQ(budget.cached_files.load(), 0u);
    EXPECT_EQ(budget.cached_bytes.load(), 0u);
    EXPECT_EQ(fs.opened, fs.closed);  // no descriptor left open on any path

    // The fault gone, the same entry loads whole.
    FaultyFs healthy;
    auto again = load_file_bytes(f, state, entries.view(), tree.root().string(), budget, -1, &healthy);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->bytes, text);
    EXPECT_EQ(again->source, c.size == kSmall ? Source::Buffer : c.size == kMid ? Source::Cached : Source::PrivateMapping);
    EXPECT_EQ(healthy.opened, healthy.closed);
  }
}

// A base directory opened by the caller is used as given; a failing open beneath it still skips the file.
TEST(ContentLoadingFaults, CallersBaseDescriptorIsKept) {
  TempTree tree;
  EntryList entries;
  GrepWorkerState state;
  ContentCacheBudget budget;
  FileItem& f = entries.add_file(tree, "a.txt", "abc");
  FaultyFs fs;
  const int base = open_base_dir(tree.root().string(), &fs);
  ASSERT_GE(base, 0);
  fs.call = Call::Open;
  fs.error = EACCES;
  EXPECT_FALSE(load_file_bytes(f, state, entries.view(), tree.root().string(), budget, base, &fs));
  fs.error = 0;
  auto got = load_file_bytes(f, state, entries.view(), tree.root().string(), budget, base, &fs);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, "abc");
  EXPECT_EQ(fs.opened, fs.closed + 1);  // only the caller's base descriptor is still open
  fs.close(base);
}

// Sniffing: a file that cannot be opened or read counts as not binary, even when the part read before a
// failure held no NUL and the rest might have.
TEST(ContentLoadingFaults, SniffingCountsUnreadableFilesAsText) {
  TempTree tree;
  std::string with_nul(3000, 'a');
  with_nul[2000] = '\0';
  tree.file("bin", with_nul);
  auto buffer = std::make_unique<std::array<char, kSniffBufferSize>>();
  const int base = open_base_dir(tree.root().string());
  ASSERT_GE(base, 0);
  const std::pair<Call, int> faults[] = {{Call::Open, EACCES}, {Call::Open, ENOENT},
                                         {Call::Read, EIO},           {Call::ReadAfterPart, EIO},
                                         {Call::ReadAfterPart, ENOSPC}};
  for (auto [call, error] : faults) {
    FaultyFs fs;
    fs.call = call;
    fs.error = error;
    EXPECT_FALSE(sniff_binary_at(base, "bin", "bin", *buffer, &fs)) << error;
    EXPECT_FALSE(sniff_binary(tree.root() / "bin", *buffer, &fs)) << error;
    EXPECT_EQ(fs.opened, fs.closed) << error;
  }
  FaultyFs healthy;
  EXPECT_TRUE(sniff_binary_at(base, "bin", "bin", *buffer, &healthy));
  EXPECT_TRUE(sniff_binary(tree.root() / "bin", *buffer, &healthy));
  ::close(base);
}

}  // namespace
}  // namespace quarn_search
