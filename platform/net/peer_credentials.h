// Who is at the other end of a connected unix-domain socket, as the kernel recorded it when the
// connection (or the socket pair) was made (SO_PEERCRED). The record is ours, not the kernel's struct,
// so callers need no socket headers.
//
// Thread safety: stateless; any thread, any descriptor.
#pragma once

#include <sys/types.h>

#include <expected>

namespace platform::net {

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The peer of connected unix socket `fd`; a failure's errno (positive): EBADF, ENOTSOCK, EBADMSG when the
// kernel answers with a shorter record than it should. A socket without a peer is no error: it reads as
// pid 0 with uid and gid (uid_t)-1 and (gid_t)-1, which are nobody's, so a check against a real id fails.
std::expected<PeerCredentials, int> peer_credentials(int fd) noexcept;

}  // namespace platform::net
