// The file-system calls of a directory walk, of content loading and of the private service directory,
// behind one seam: listing a directory, stat, the open of a regular file (optionally refusing a final
// symbolic link, or contained beneath a directory), whole-file and positioned reads, truncation, advisory
// locks, the canonical form of a path, the directory operations relative to a directory handle (make,
// rename, remove, touch, open without following a link) and the last steps of writing a file there (sync,
// mode, a close that reports its error). Mapping a file stays on the descriptor these calls return. Callers see only the records below (`FileStat`, `DirEntry`), never the kernel's.
//
// `FileSystem` is the real thing: every member makes the system call. A test derives from it and overrides
// the calls it wants to fail (EACCES, ENOSPC, a directory that vanished), passing the rest on. Code that
// takes a `FileSystem*` treats null as `system()`.
//
// Errors are returned as negative errno values; EINTR is retried inside. Descriptors are close-on-exec.
//
// Thread safety: `system()` is stateless and may be used from any thread; a test's subclass must be as
// thread-safe as the code it is handed to (the walker calls from several workers).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace platform::fs {

// Names relative to it are resolved from the working directory (absolute names ignore it).
inline constexpr int kWorkingDirectory = AT_FDCWD;

// Which members of a `FileStat` are asked for and which hold values.
namespace stat_field {
inline constexpr unsigned kType = 0x1;  // the S_IFMT bits of `mode`
inline constexpr unsigned kMode = 0x2;  // the permission bits of `mode`
inline constexpr unsigned kNlink = 0x4;
inline constexpr unsigned kUid = 0x8;
inline constexpr unsigned kGid = 0x10;
inline constexpr unsigned kMtime = 0x40;
inline constexpr unsigned kCtime = 0x80;
inline constexpr unsigned kInode = 0x100;
inline constexpr unsigned kSize = 0x200;
inline constexpr unsigned kBasic = 0x7ff;   // all of the above (and the device, always given)
inline constexpr unsigned kBirth = 0x800;  // `btime`, on file systems that keep it
}  // namespace stat_field

struct Timestamp {
  std::int64_t sec = 0;
  std::uint32_t nsec = 0;
  // Nanoseconds since the epoch (fits until 2262).
  std::int64_t ns() const noexcept { return sec * 1'000'000'000LL + nsec; }
};

// What `FileSystem::stat` tells of a file. `fields` says which members hold values (the file system may
// give more than asked, or less); the device is always given.
struct FileStat {
  unsigned fields = 0;
  mode_t mode = 0;  // type (S_IFMT) and permission bits
  std::uint32_t nlink = 0;
  uid_t uid = 0;
  std::uint64_t size = 0;
  std::uint64_t inode = 0;
  std::uint32_t dev_major = 0, dev_minor = 0;
  std::uint64_t device = 0;  // the two numbers above as one dev_t
  Timestamp mtime, ctime, btime;
  gid_t gid = 0;

  bool has(unsigned field) const noexcept { return (fields & field) == field; }
  bool is_directory() const noexcept { return S_ISDIR(mode); }
  bool is_regular() const noexcept { return S_ISREG(mode); }
  bool is_symlink() const noexcept { return S_ISLNK(mode); }
};

// The type a listing gives for an entry; `unknown` when the file system does not say (ask `stat`).
enum class EntryType : unsigned char { unknown, regular, directory, symlink, other };

// One entry of a listing. `name` lies in the listing's buffer and is NUL-terminated there, so
// `name.data()` may be handed to the calls taking a `const char*` name; it lives as long as the buffer.
struct DirEntry {
  std::string_view name;
  std::uint64_t inode = 0;
  EntryType type = EntryType::unknown;
};

// The entries `FileSystem::list` placed in a buffer (`bytes` of them), in listing order, read in place:
// no copy, no allocation. The buffer must be aligned to `kListAlignment`.
inline constexpr std::size_t kListAlignment = 8;

class DirEntries {
 public:
  class iterator {
   public:
    using value_type = DirEntry;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    const DirEntry& operator*() const noexcept { return entry_; }
    const DirEntry* operator->() const noexcept { return &entry_; }
    iterator& operator++() noexcept {
      at_ = next_;
      load();
      return *this;
    }
    bool operator==(const iterator& o) const noexcept { return at_ == o.at_; }

   private:
    friend class DirEntries;
    iterator(const char* at, const char* end) noexcept : at_(at), end_(end) { load(); }
    // Decodes the record at `at_` (the end leaves `entry_` alone).
    void load() noexcept;

    const char* at_ = nullptr;
    const char* end_ = nullptr;
    const char* next_ = nullptr;
    DirEntry entry_;
  };

  DirEntries(const char* buf, long bytes) noexcept : begin_(buf), end_(buf + (bytes > 0 ? bytes : 0)) {}
  iterator begin() const noexcept { return iterator(begin_, end_); }
  iterator end() const noexcept { return iterator(end_, end_); }

 private:
  const char* begin_;
  const char* end_;
};

// The open of a file for writing in a private directory.
enum class WriteOpen {
  existing_read_write,  // an existing file, read and write
  new_read_write,       // made here (-EEXIST when the name is taken), read and write
  new_write_only,       // made here (-EEXIST when the name is taken), write only
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // A descriptor of directory `name` (relative to `dir_fd`, or a path with AT_FDCWD) for listing and as
  // the handle of the calls below; with `no_follow` a final symbolic link is refused (-ELOOP or -ENOTDIR).
  virtual int open_directory(int dir_fd, const char* name, bool no_follow = false) noexcept;
  // The next entries of an open directory into `buf` (aligned to kListAlignment), read with
  // `DirEntries(buf, result)`: bytes placed, 0 at the end of the listing.
  virtual long list(int dir_fd, char* buf, std::size_t size) noexcept;
  // What is known of `name` relative to `dir_fd`, asking for the `stat_field` bits in `fields`; a final
  // symbolic link is not followed unless `follow`. An empty `name` describes `dir_fd` itself (any open
  // descriptor). 0 on success.
  virtual int stat(int dir_fd, const char* name, bool follow, unsigned fields, FileStat& out) noexcept;
  // A read-only, non-blocking descriptor of `name` when it is a regular file (-EINVAL when it is anything
  // else); with `no_follow` a final symbolic link is refused (-ELOOP).
  virtual int open_regular(int dir_fd, const char* name, bool no_follow) noexcept;
  // Like `open_regular`, with `name` resolved beneath `dir_fd`: no absolute symbolic link, no ".." above
  // it, no /proc magic link (openat2 RESOLVE_BENEATH; -EXDEV or -ELOOP when the path would leave it). On
  // kernels without openat2 the opened file is kept only when its resolved path (from /proc) lies under
  // the directory's (-EXDEV otherwise). A rename racing the lookup (EAGAIN) is retried a few times.
  virtual int open_beneath(int dir_fd, const char* name) noexcept;
  // A descriptor of directory `name` resolved beneath `dir_fd` as `open_beneath` resolves (openat2
  // RESOLVE_BENEATH), to open many files of one folder beneath it with one path lookup; -ENOSYS on
  // kernels without openat2, where the caller opens each file beneath `dir_fd` instead.
  virtual int open_directory_beneath(int dir_fd, const char* name) noexcept;
  // Up to `size` bytes: the count, 0 at the end.
  virtual long read(int fd, void* buf, std::size_t size) noexcept;
  virtual void close(int fd) noexcept;
  // Up to `size` bytes from `offset` on, leaving the descriptor's position alone: the count, 0 at the end.
  virtual long read_at(int fd, void* buf, std::size_t size, std::uint64_t offset) noexcept;
  // Cuts (or extends with zeros) an open file to `size` bytes; 0 on success.
  virtual int truncate(int fd, std::uint64_t size) noexcept;
  // Takes the exclusive advisory lock (flock) of an open file without waiting: 0, or -EWOULDBLOCK when
  // another open file description holds it. The lock goes with the last descriptor of this description.
  virtual int try_lock(int fd) noexcept;

  // Directory operations, every name relative to a directory handle (AT_FDCWD: the working directory).
  // Makes directory `name` with `mode` (less the umask); -EEXIST when the name is taken.
  virtual int make_directory(int dir_fd, const char* name, unsigned mode) noexcept;
  // Renames `from` to `to`, replacing a file there. 0 on success.
  virtual int rename(int from_dir_fd, const char* from, int to_dir_fd, const char* to) noexcept;
  // Removes the (non-directory) entry `name`. 0 on success.
  virtual int remove(int dir_fd, const char* name) noexcept;
  // A descriptor of file `name` opened as `how` says, never through a final symbolic link (-ELOOP); a
  // file made here gets `mode` (less the umask).
  virtual int open_for_write(int dir_fd, const char* name, WriteOpen how, unsigned mode = 0600) noexcept;
  // Sets the access and modification times of `name` (relative to `dir_fd`; "." is the directory itself)
  // to now, never through a final symbolic link. 0 on success.
  virtual int touch(int dir_fd, const char* name) noexcept;

  // Calls on an open file written in a private directory.
  // Writes the file's data and metadata through to its device (fsync). 0 on success.
  virtual int sync(int fd) noexcept;
  // Sets the permission bits of the open file to `mode` (fchmod; the umask does not apply). 0 on success.
  virtual int set_mode(int fd, unsigned mode) noexcept;
  // Closes `fd` like `close` and reports what the close said (some file systems report a delayed write
  // error only here): 0, or the negative errno. The descriptor is gone either way.
  virtual int close_checked(int fd) noexcept;

  // The absolute form of `path` with every symbolic link, "." and ".." resolved (a relative path starts at
  // the working directory); the errno (positive) of the first step that fails: ENOENT when a component is
  // missing, ENOTDIR, EACCES, ELOOP; EINVAL for an empty path. Every component must exist.
  virtual std::expected<std::string, int> canonical(const char* path);

  // The whole content of regular file `name`, through open_regular and read; a failure's errno (positive).
  std::expected<std::string, int> read_whole(int dir_fd, const char* name, bool no_follow = false);
};

// The process's real file system.
FileSystem& system() noexcept;

inline FileSystem& or_system(FileSystem* fs) noexcept { return fs ? *fs : system(); }

namespace detail {
// Tests only: `open_beneath` takes the path for kernels without openat2 (true) or probes again (false).
void force_openat2_fallback(bool on) noexcept;
}  // namespace detail

}  // namespace platform::fs
