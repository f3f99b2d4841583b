/*
 * Answers each question with one pass over the system calls and keeps nothing between calls. Only
 * `real_path` reports why it failed; the two case-folding checks turn a failure into false.
 */
#include "platform/fs/resolve.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdlib>

namespace platform::fs {

namespace {

#ifndef FS_CASEFOLD_FL
#define FS_CASEFOLD_FL 0x40000000
#endif

constexpr long kVfat = 0x4d44;
constexpr long kExfat = 0x2011BAB0;
constexpr long kNtfs = 0x5346544e;
// The unsigned literal keeps the value positive where long has 64 bits, as the kernel reports it
// in `f_type`.
constexpr long kCifs = static_cast<long>(0xFF534D42u);
constexpr long kSmb2 = static_cast<long>(0xFE534D42u);

}  // namespace

std::expected<std::string, int> real_path(const char* path) {
  char* resolved = ::realpath(path, nullptr);
  if (resolved == nullptr) return std::unexpected(errno);
  std::string out(resolved);
  // realpath allocated the buffer with malloc, so it goes back through free once copied.
  std::free(resolved);
  return out;
}

bool on_case_folding_volume(const char* path) noexcept {
  struct statfs fs {};
  int rc;
  do {
    rc = ::statfs(path, &fs);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return false;
  const long type = static_cast<long>(fs.f_type);
  return type == kVfat || type == kExfat || type == kNtfs || type == kCifs || type == kSmb2;
}

bool has_case_folding_attribute(const char* dir) noexcept {
  const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // `flags` is tested only after the ioctl succeeds, so a file system without these flags gives
  // false.
  const bool folded = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL) != 0;
  ::close(fd);
  return folded;
}

}  // namespace platform::fs
