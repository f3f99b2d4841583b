/*
 * Turns a path into a unix socket address and hands back a listening or a connected descriptor.
 * Both entry points have address_of check the path before they open a socket, so a bad path never
 * costs a descriptor. Once the socket is open, each failing step leaves through fail_closing.
 */
#include "platform/net/unix_socket.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace platform::net {
namespace {

// Returns 0 or an errno value, and writes `addr` only when the path is good. Zeroing it first
// supplies the terminating NUL, because the limit is one byte less than sun_path.
int address_of(std::string_view path, sockaddr_un& addr) noexcept {
  if (path.empty() || path.find('\0') != std::string_view::npos) return EINVAL;
  if (path.size() > unix_path_limit()) return ENAMETOOLONG;
  addr = {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return 0;
}

std::unexpected<int> fail_closing(int fd) noexcept {
  // Saved first, since close() may overwrite errno.
  const int err = errno;
  ::close(fd);
  return std::unexpected(err);
}

}  // namespace

std::size_t unix_path_limit() noexcept { return sizeof(sockaddr_un::sun_path) - 1; }

std::expected<int, int> listen_unix(std::string_view path, int backlog, std::optional<mode_t> mode) noexcept {
  sockaddr_un addr;
  if (const int err = address_of(path, addr); err != 0) return std::unexpected(err);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  if (mode && ::fchmod(fd, *mode) != 0) return fail_closing(fd);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail_closing(fd);
  if (::listen(fd, backlog) != 0) return fail_closing(fd);
  return fd;
}

std::expected<int, int> connect_unix(std::string_view path) noexcept {
  sockaddr_un addr;
  if (const int err = address_of(path, addr); err != 0) return std::unexpected(err);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (errno != EINTR) return fail_closing(fd);
  }
}

}  // namespace platform::net
