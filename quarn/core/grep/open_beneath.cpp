#include "quarn/core/grep/open_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace quarn_search::grep_files {

namespace {

constexpr int kFileFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

std::atomic<bool> g_no_openat2{false};

std::string fd_path(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

int keep_if_regular(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

void detail::force_openat2_fallback(bool on) { g_no_openat2.store(on, std::memory_order_relaxed); }

int open_base_dir(std::string_view base_path) {
  const std::string path(base_path.empty() ? std::string_view(".") : base_path);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int open_beneath(int base_dir_fd, std::string_view relative) {
  if (base_dir_fd < 0 || relative.empty() || relative.size() > 4096 || relative.find('\0') != std::string_view::npos) {
    return -1;
  }
  char path[4097];
  std::memcpy(path, relative.data(), relative.size());
  path[relative.size()] = '\0';
  int fd = -1;
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = kFileFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a rename raced the lookup; a few more tries, then give up like any failed open.
    int races = 0;
    do {
      fd = static_cast<int>(::syscall(SYS_openat2, base_dir_fd, path, &how, sizeof how));
    } while (fd < 0 && (errno == EINTR || (errno == EAGAIN && ++races < 8)));
    if (fd >= 0) return keep_if_regular(fd);
    if (errno != ENOSYS) return -1;
    g_no_openat2.store(true, std::memory_order_relaxed);
  }
  do {
    fd = ::openat(base_dir_fd, path, kFileFlags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  std::string base = fd_path(base_dir_fd);
  if (base.empty()) {
    ::close(fd);
    return -1;
  }
  if (base.back() != '/') base += '/';
  if (fd_path(fd).compare(0, base.size(), base) != 0) {
    ::close(fd);
    return -1;
  }
  return keep_if_regular(fd);
}

}  // namespace quarn_search::grep_files
