// Descriptor I/O: reading and writing byte strings, waiting for readiness, and the small descriptor
// controls (duplicate, non-blocking, lock). Every call here retries a system call that a signal
// interrupted, so no caller ever sees EINTR.
//
// Errors are errno values (positive). A descriptor is used as it is: on a blocking one a call waits until
// it can move bytes; on a non-blocking one it stops with EAGAIN (which is EWOULDBLOCK here), a whole
// transfer having reported how much moved before. Sockets are written with send(MSG_NOSIGNAL), so a peer
// that is gone gives EPIPE and never raises SIGPIPE; other descriptors (pipes) are written with write(2),
// and a program that writes to pipes whose reader may go away ignores SIGPIPE itself.
//
// Everything but read_all into a string is async-signal-safe: only the system calls named, no
// allocation, no lock; the crash paths write with write_all from a signal handler.
// Thread safety: stateless; any thread.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace platform::io {

// What a descriptor is written as. `unknown` tries send(2) first and falls back to write(2) on ENOTSOCK.
enum class Kind : unsigned char { unknown, socket, other };

// How far a whole transfer got: `bytes` moved before it ended, and why it ended early (0 when it did not:
// every byte written, or the read reached its end).
struct Transfer {
  std::size_t bytes = 0;
  int error = 0;
  bool ok() const noexcept { return error == 0; }
};

// The most one system call is asked to move (what Linux moves at most).
inline constexpr std::size_t kMaxCall = 0x7ffff000;

// One read(2) of at most `size` bytes: the count read, 0 at end of input, or the error (EAGAIN when a
// non-blocking descriptor has nothing yet).
inline std::expected<std::size_t, int> read_some(int fd, void* into, std::size_t size) noexcept {
  for (;;) {
    const ssize_t n = ::read(fd, into, std::min(size, kMaxCall));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

namespace detail {
// One send(2) or write(2), retried while interrupted; on ENOTSOCK with Kind::unknown, `kind` becomes
// Kind::other and the bytes go out with write(2). A successful send settles `kind` as Kind::socket.
inline ssize_t write_once(int fd, const char* data, std::size_t size, Kind& kind, bool dont_wait) noexcept {
  for (;;) {
    ssize_t n;
    if (kind != Kind::other) {
      n = ::send(fd, data, size, MSG_NOSIGNAL | (dont_wait ? MSG_DONTWAIT : 0));
      if (n < 0 && errno == ENOTSOCK && kind == Kind::unknown) {
        kind = Kind::other;
        continue;
      }
      if (n >= 0) kind = Kind::socket;
    } else {
      n = ::write(fd, data, size);
    }
    if (n >= 0 || errno != EINTR) return n;
  }
}
}  // namespace detail

// One write of at most `bytes.size()` bytes: the count taken, or the error (EAGAIN when a non-blocking
// descriptor is full). `dont_wait` makes a socket write non-blocking for this call alone.
inline std::expected<std::size_t, int> write_some(int fd, std::string_view bytes, Kind kind = Kind::unknown,
                                                  bool dont_wait = false) noexcept {
  const ssize_t n = detail::write_once(fd, bytes.data(), std::min(bytes.size(), kMaxCall), kind, dont_wait);
  if (n < 0) return std::unexpected(errno);
  return static_cast<std::size_t>(n);
}

// Writes all of `bytes`, retrying partial writes. A write that takes nothing ends it with EIO.
inline Transfer write_all(int fd, std::string_view bytes, Kind kind = Kind::unknown) noexcept {
  Transfer t;
  while (t.bytes < bytes.size()) {
    const std::size_t size = std::min(bytes.size() - t.bytes, kMaxCall);
    const ssize_t n = detail::write_once(fd, bytes.data() + t.bytes, size, kind, false);
    if (n <= 0) {
      t.error = n < 0 ? errno : EIO;
      return t;
    }
    t.bytes += static_cast<std::size_t>(n);
  }
  return t;
}

// Reads until `into` is full or the input ends; `bytes` tells how much arrived either way.
inline Transfer read_all(int fd, std::span<char> into) noexcept {
  Transfer t;
  while (t.bytes < into.size()) {
    auto n = read_some(fd, into.data() + t.bytes, into.size() - t.bytes);
    if (!n) {
      t.error = n.error();
      return t;
    }
    if (*n == 0) return t;
    t.bytes += *n;
  }
  return t;
}

// Reads until the input ends, appending to `out`; `bytes` counts what was appended. Not signal-safe.
inline Transfer read_all(int fd, std::string& out) {
  Transfer t;
  char block[8192];
  for (;;) {
    auto n = read_some(fd, block, sizeof block);
    if (!n) {
      t.error = n.error();
      return t;
    }
    if (*n == 0) return t;
    out.append(block, *n);
    t.bytes += *n;
  }
}

// What writing to and waiting on a descriptor depends on.
struct Description {
  bool socket = false;
  bool fifo = false;
  bool non_blocking = false;
};

inline std::expected<Description, int> describe(int fd) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return std::unexpected(errno);
  return Description{S_ISSOCK(st.st_mode), S_ISFIFO(st.st_mode), (flags & O_NONBLOCK) != 0};
}

// poll(2) over `fds` for at most `timeout_ms` (negative: no limit): the number of descriptors with
// events, 0 when the time ran out, or the error. An interrupted wait goes on for the time that is left.
inline std::expected<int, int> wait(std::span<pollfd> fds, int timeout_ms) noexcept {
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  int left = timeout_ms;
  for (;;) {
    const int n = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), left);
    if (n >= 0) return n;
    if (errno != EINTR) return std::unexpected(errno);
    if (timeout_ms < 0) continue;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long spent = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
    left = static_cast<int>(std::max<long long>(0, timeout_ms - spent));
  }
}

// Readiness flags of `Watched` (poll's own values). `hung_up`, `error` and `invalid` (not an open
// descriptor) are reported whatever was asked for.
namespace event {
inline constexpr short readable = POLLIN;
inline constexpr short writable = POLLOUT;
inline constexpr short hung_up = POLLHUP;
inline constexpr short error = POLLERR;
inline constexpr short invalid = POLLNVAL;
}  // namespace event

// One descriptor `wait_ready` watches: the `event` flags asked for, and those it reported. A negative `fd`
// is left out (nothing is reported for it).
struct Watched {
  int fd = -1;
  short want = 0;
  short got = 0;
};

inline constexpr std::size_t kMaxWatched = 16;

// `wait` over at most kMaxWatched descriptors (EINVAL beyond), each `got` filled in.
inline std::expected<int, int> wait_ready(std::span<Watched> watched, int timeout_ms) noexcept {
  if (watched.size() > kMaxWatched) return std::unexpected(EINVAL);
  pollfd fds[kMaxWatched];
  for (std::size_t i = 0; i < watched.size(); ++i) fds[i] = pollfd{watched[i].fd, watched[i].want, 0};
  const auto n = wait(std::span(fds, watched.size()), timeout_ms);
  for (std::size_t i = 0; i < watched.size(); ++i) watched[i].got = n ? fds[i].revents : short{0};
  return n;
}

// Whether the peer of `fd` is gone for writing: a hang-up or an error reported at once.
inline bool hung_up(int fd) noexcept {
  Watched w{fd, 0, 0};
  const auto ready = wait_ready(std::span(&w, 1), 0);
  return ready && *ready == 1 && (w.got & (event::hung_up | event::error)) != 0;
}

// The most bytes a write to a pipe takes at once (or not at all) when the pipe has room: a blocking pipe
// that poll reported writable takes that much without waiting.
inline constexpr std::size_t kPipeAtomicBytes = PIPE_BUF;

// A new close-on-exec descriptor numbered at least `lowest` for the same open file.
inline std::expected<int, int> duplicate(int fd, int lowest = 0) noexcept {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, lowest);
  if (copy < 0) return std::unexpected(errno);
  return copy;
}

// Makes `fd` non-blocking (O_NONBLOCK on the open file, so every descriptor of it).
inline std::expected<void, int> set_non_blocking(int fd) noexcept {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return std::unexpected(errno);
  return {};
}

// An exclusive advisory lock on the open file behind `fd` (flock). Without `wait`, a lock held elsewhere
// is EWOULDBLOCK at once; with it, the call waits for the lock.
inline std::expected<void, int> lock_exclusive(int fd, bool wait) noexcept {
  while (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return {};
}

// Gives up a lock taken with lock_exclusive.
inline std::expected<void, int> unlock(int fd) noexcept {
  while (::flock(fd, LOCK_UN) != 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return {};
}

}  // namespace platform::io
