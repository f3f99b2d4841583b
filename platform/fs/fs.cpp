#include "platform/fs/fs.h"

#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace platform::fs {

namespace {

constexpr int kRegularFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

std::atomic<bool> g_no_openat2{false};

// The path /proc gives for an open descriptor, or "" when it cannot be read.
std::string fd_path(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// `fd` when it is a regular file; else closed, and the error.
int keep_if_regular(int fd) {
  struct ::stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return -e;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return -EINVAL;
  }
  return fd;
}

}  // namespace

void detail::force_openat2_fallback(bool on) noexcept { g_no_openat2.store(on, std::memory_order_relaxed); }

int FileSystem::open_directory(int dir_fd, const char* name) noexcept {
  int fd;
  do {
    fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? -errno : fd;
}

long FileSystem::list(int dir_fd, char* buf, std::size_t size) noexcept {
  long n;
  do {
    n = ::syscall(SYS_getdents64, dir_fd, buf, size);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -errno : n;
}

int FileSystem::stat(int dir_fd, const char* name, bool follow, unsigned mask, struct statx& out) noexcept {
  const int flags = (follow ? 0 : AT_SYMLINK_NOFOLLOW) | (name[0] == '\0' ? AT_EMPTY_PATH : 0) | AT_STATX_DONT_SYNC;
  return ::statx(dir_fd, name, flags, mask, &out) == 0 ? 0 : -errno;
}

int FileSystem::open_regular(int dir_fd, const char* name, bool no_follow) noexcept {
  const int flags = kRegularFlags | (no_follow ? O_NOFOLLOW : 0);
  int fd;
  do {
    fd = ::openat(dir_fd, name, flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -errno;
  return keep_if_regular(fd);
}

int FileSystem::open_beneath(int dir_fd, const char* name) noexcept {
  int fd = -1;
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = kRegularFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int races = 0;
    do {
      fd = static_cast<int>(::syscall(SYS_openat2, dir_fd, name, &how, sizeof how));
    } while (fd < 0 && (errno == EINTR || (errno == EAGAIN && ++races < 8)));
    if (fd >= 0) return keep_if_regular(fd);
    if (errno != ENOSYS) return -errno;
    g_no_openat2.store(true, std::memory_order_relaxed);
  }
  do {
    fd = ::openat(dir_fd, name, kRegularFlags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -errno;
  std::string base = fd_path(dir_fd);
  if (base.empty()) {
    ::close(fd);
    return -EXDEV;
  }
  if (base.back() != '/') base += '/';
  if (fd_path(fd).compare(0, base.size(), base) != 0) {
    ::close(fd);
    return -EXDEV;
  }
  return keep_if_regular(fd);
}

long FileSystem::read(int fd, void* buf, std::size_t size) noexcept {
  ssize_t n;
  do {
    n = ::read(fd, buf, size);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -errno : static_cast<long>(n);
}

void FileSystem::close(int fd) noexcept { ::close(fd); }

long FileSystem::read_at(int fd, void* buf, std::size_t size, std::uint64_t offset) noexcept {
  ssize_t n;
  do {
    n = ::pread(fd, buf, size, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -errno : static_cast<long>(n);
}

int FileSystem::truncate(int fd, std::uint64_t size) noexcept {
  int r;
  do {
    r = ::ftruncate(fd, static_cast<off_t>(size));
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : -errno;
}

int FileSystem::try_lock(int fd) noexcept {
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : -errno;
}

std::expected<std::string, int> FileSystem::canonical(const char* path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(ec.value());
  return p.native();
}

std::expected<std::string, int> FileSystem::read_whole(int dir_fd, const char* name, bool no_follow) {
  const int fd = open_regular(dir_fd, name, no_follow);
  if (fd < 0) return std::unexpected(-fd);
  std::string data;
  struct ::stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));  // a hint
  char buf[65536];
  while (true) {
    const long n = read(fd, buf, sizeof buf);
    if (n < 0) {
      close(fd);
      return std::unexpected(static_cast<int>(-n));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return data;
}

FileSystem& system() noexcept {
  static FileSystem real;
  return real;
}

}  // namespace platform::fs
