/*
 * Asks the kernel for the peer's ids with one getsockopt call and copies them into a plain record;
 * a short answer counts as a failure.
 */
#include "platform/net/peer_credentials.h"

#include <errno.h>
#include <sys/socket.h>

namespace platform::net {

std::expected<PeerCredentials, int> peer_credentials(int fd) noexcept {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::unexpected(errno);
  if (len < sizeof cred) return std::unexpected(EBADMSG);
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

}  // namespace platform::net
