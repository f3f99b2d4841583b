/*
 * Implements the file system interface directly on Linux system calls, with names resolved
 * relative to a directory descriptor. Calls returning an integer report failure as a negated
 * errno, while those returning std::expected carry the positive error number. Calls that a signal
 * may interrupt are mostly retried on EINTR. Opening beneath a directory prefers openat2 and
 * shares one process-wide flag that remembers when the kernel lacks it. A caller owns each
 * descriptor it gets and must close it.
 */
#include "platform/fs/fs.h"

#include <dirent.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace platform::fs {

namespace {

// O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_NOCTTY keeps a
// terminal from becoming the controlling one. Both matter because the file type is checked only
// after the open.
constexpr int kRegularFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// Set once openat2 has answered ENOSYS, to spare later calls the attempt. Relaxed order is enough
// because no other data is published through it: a thread that still sees false makes one more
// failing call and sets it again.
std::atomic<bool> g_no_openat2{false};

static_assert(stat_field::kType == STATX_TYPE && stat_field::kMode == STATX_MODE && stat_field::kNlink == STATX_NLINK &&
              stat_field::kUid == STATX_UID && stat_field::kMtime == STATX_MTIME && stat_field::kCtime == STATX_CTIME &&
              stat_field::kInode == STATX_INO && stat_field::kSize == STATX_SIZE &&
              stat_field::kBasic == STATX_BASIC_STATS && stat_field::kBirth == STATX_BTIME,
              "the field bits are handed to statx as they are");
static_assert(stat_field::kGid == STATX_GID, "the field bits are handed to statx as they are");

// The kernel's getdents64 record; the next one starts `d_reclen` bytes further on.
struct KernelDirent {
  std::uint64_t d_ino;
  std::int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};
// load() casts positions in the caller's buffer to this record, so a buffer aligned to
// kListAlignment must satisfy the record's alignment too.
static_assert(alignof(KernelDirent) <= kListAlignment);

// Unknown stays apart from other: some file systems don't report a type in listings, and then only
// a stat can tell.
EntryType entry_type(unsigned char d_type) {
  switch (d_type) {
    case DT_UNKNOWN: return EntryType::unknown;
    case DT_REG: return EntryType::regular;
    case DT_DIR: return EntryType::directory;
    case DT_LNK: return EntryType::symlink;
    default: return EntryType::other;
  }
}

Timestamp time_of(const statx_timestamp& t) { return {t.tv_sec, t.tv_nsec}; }

// The mode matters only when flags contain O_CREAT. The errno is turned into the return value at
// once, before another call can change it.
int retried_open(int dir_fd, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir_fd, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? -errno : fd;
}

// The path /proc gives for an open descriptor, or "" when it cannot be read.
std::string fd_path(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  // readlink doesn't terminate the text, so the string is built from the returned length.
  const ssize_t n = ::readlink(link, target, sizeof target);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// `fd` when it is a regular file; else closed, and the error.
int keep_if_regular(int fd) {
  struct ::stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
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

// Decodes the record at at_ and notes where the next one starts. The name is a view into the
// listing buffer, so it lasts only until that buffer is refilled or freed. At the end nothing is
// decoded and the entry keeps its old contents.
void DirEntries::iterator::load() noexcept {
  if (at_ >= end_) return;
  const auto* d = reinterpret_cast<const KernelDirent*>(at_);
  next_ = at_ + d->d_reclen;
  entry_.name = std::string_view(d->d_name, std::strlen(d->d_name));
  entry_.inode = d->d_ino;
  entry_.type = entry_type(d->d_type);
}

// Passing false doesn't promise openat2: the next attempt probes the kernel again and may set the
// flag back.
void detail::force_openat2_fallback(bool on) noexcept { g_no_openat2.store(on, std::memory_order_relaxed); }

int FileSystem::open_directory(int dir_fd, const char* name, bool no_follow) noexcept {
  return retried_open(dir_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0));
}

// Returns the number of bytes filled with whole records, and 0 at the end of the directory. The
// position lives in the open descriptor, so repeated calls continue the listing.
long FileSystem::list(int dir_fd, char* buf, std::size_t size) noexcept {
  long n;
  do {
    n = ::syscall(SYS_getdents64, dir_fd, buf, size);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -errno : n;
}

int FileSystem::stat(int dir_fd, const char* name, bool follow, unsigned fields, FileStat& out) noexcept {
  // An empty name asks about dir_fd itself, which statx permits only with AT_EMPTY_PATH.
  // AT_STATX_DONT_SYNC accepts cached attributes, so a network file system need not ask its
  // server.
  const int flags = (follow ? 0 : AT_SYMLINK_NOFOLLOW) | (name[0] == '\0' ? AT_EMPTY_PATH : 0) | AT_STATX_DONT_SYNC;
  struct statx sx {};
  if (::statx(dir_fd, name, flags, fields, &sx) != 0) return -errno;
  // The kernel may fill more or fewer fields than were asked for; this mask says which ones hold
  // real values. On failure out is left untouched.
  out.fields = sx.stx_mask;
  out.mode = sx.stx_mode;
  out.nlink = sx.stx_nlink;
  out.uid = sx.stx_uid;
  out.gid = sx.stx_gid;
  out.size = sx.stx_size;
  out.inode = sx.stx_ino;
  out.dev_major = sx.stx_dev_major;
  out.dev_minor = sx.stx_dev_minor;
  out.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  out.mtime = time_of(sx.stx_mtime);
  out.ctime = time_of(sx.stx_ctime);
  out.btime = time_of(sx.stx_btime);
  return 0;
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

// Has no fallback, unlike open_beneath: without openat2 it returns -ENOSYS and the caller must
// deal with that.
int FileSystem::open_directory_beneath(int dir_fd, const char* name) noexcept {
  if (g_no_openat2.load(std::memory_order_relaxed)) return -ENOSYS;
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  // The kernel refuses with EXDEV any path that leaves dir_fd, whether by "..", an absolute path
  // or a symbolic link. Links that stay inside are followed, but /proc-style magic links are not.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd = -1;
  int races = 0;
  do {
    fd = static_cast<int>(::syscall(SYS_openat2, dir_fd, name, &how, sizeof how));
  } while (fd < 0 && (errno == EINTR || (errno == EAGAIN && ++races < 8)));
  if (fd >= 0) return fd;
  const int e = errno;
  if (e == ENOSYS) g_no_openat2.store(true, std::memory_order_relaxed);
  return -e;
}

// Tries openat2 first, and only ENOSYS leads to the fallback; any other error is final. The
// fallback opens the name normally and then compares the paths that /proc reports for the file and
// the directory.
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
  // The check follows the open because links in the name are resolved only then. If the
  // directory's path can't be read, the file is refused with -EXDEV, the error openat2 gives for
  // an escape.
  std::string base = fd_path(dir_fd);
  if (base.empty()) {
    ::close(fd);
    return -EXDEV;
  }
  // The slash makes the prefix end at a whole component: with base "/srv/a/", "/srv/a/x" passes
  // but "/srv/ab/x" does not. The root directory already ends in one.
  if (base.back() != '/') base += '/';
  if (fd_path(fd).compare(0, base.size(), base) != 0) {
    ::close(fd);
    return -EXDEV;
  }
  return keep_if_regular(fd);
}

// May return fewer bytes than asked for; 0 means the end of the file.
long FileSystem::read(int fd, void* buf, std::size_t size) noexcept {
  ssize_t n;
  do {
    n = ::read(fd, buf, size);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -errno : static_cast<long>(n);
}

void FileSystem::close(int fd) noexcept { ::close(fd); }

// Leaves the descriptor's file position alone, so it can be mixed with read().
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

// Doesn't wait: a lock held through another open of the file gives -EWOULDBLOCK. The lock belongs
// to the open file description and goes when its last descriptor is closed.
int FileSystem::try_lock(int fd) noexcept {
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : -errno;
}

int FileSystem::make_directory(int dir_fd, const char* name, unsigned mode) noexcept {
  return ::mkdirat(dir_fd, name, static_cast<mode_t>(mode)) == 0 ? 0 : -errno;
}

int FileSystem::rename(int from_dir_fd, const char* from, int to_dir_fd, const char* to) noexcept {
  return ::renameat(from_dir_fd, from, to_dir_fd, to) == 0 ? 0 : -errno;
}

// With flags 0, unlinkat removes files and symbolic links, the link itself rather than its target,
// but refuses directories.
int FileSystem::remove(int dir_fd, const char* name) noexcept { return ::unlinkat(dir_fd, name, 0) == 0 ? 0 : -errno; }

int FileSystem::open_for_write(int dir_fd, const char* name, WriteOpen how, unsigned mode) noexcept {
  // O_NOFOLLOW makes a final symbolic link fail instead of redirecting the write. With the two
  // new_ modes, O_EXCL also fails with EEXIST when the name is already taken.
  int flags = O_NOFOLLOW | O_CLOEXEC;
  switch (how) {
    case WriteOpen::existing_read_write: flags |= O_RDWR; break;
    case WriteOpen::new_read_write: flags |= O_RDWR | O_CREAT | O_EXCL; break;
    case WriteOpen::new_write_only: flags |= O_WRONLY | O_CREAT | O_EXCL; break;
  }
  return retried_open(dir_fd, name, flags, static_cast<mode_t>(mode));
}

int FileSystem::touch(int dir_fd, const char* name) noexcept {
  // The null times set both access and modification time to now, on a symbolic link itself if the
  // name is one.
  return ::utimensat(dir_fd, name, nullptr, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

int FileSystem::sync(int fd) noexcept {
  int r;
  do {
    r = ::fsync(fd);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : -errno;
}

int FileSystem::set_mode(int fd, unsigned mode) noexcept {
  int r;
  do {
    r = ::fchmod(fd, static_cast<mode_t>(mode));
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : -errno;
}

// Not retried on EINTR: Linux releases the descriptor before close can be interrupted, so a second close
// could hit a descriptor another thread has just been given.
int FileSystem::close_checked(int fd) noexcept { return ::close(fd) == 0 || errno == EINTR ? 0 : -errno; }

// Every component of the path must exist, since the standard canonical fails otherwise.
std::expected<std::string, int> FileSystem::canonical(const char* path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(ec.value());
  return p.native();
}

// Goes through the virtual open_regular, read and close, so a derived class that overrides them,
// such as the fault injecting one, also governs this call. A failure part-way returns the error
// and drops the bytes already read.
std::expected<std::string, int> FileSystem::read_whole(int dir_fd, const char* name, bool no_follow) {
  const int fd = open_regular(dir_fd, name, no_follow);
  if (fd < 0) return std::unexpected(-fd);
  std::string data;
  struct ::stat st {};
  // The size only saves reallocations. The loop reads until 0, so a file that grows, shrinks or
  // reports size 0, as /proc files do, is still read to its end.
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
  // Built on the first call, which the language makes thread-safe, and shared by all callers
  // afterwards.
  static FileSystem real;
  return real;
}

}  // namespace platform::fs
