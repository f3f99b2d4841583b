// Unix-domain stream sockets named by a path: the listening end and the connecting end. Abstract names
// (a leading NUL) are not taken: a path holding a NUL byte is refused.
//
// Descriptors are close-on-exec and blocking; the caller owns a returned descriptor. Failures are the
// errno (positive) of the step that failed; nothing is left open after one.
//
// Thread safety: stateless; any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

namespace platform::net {

// The longest path a unix socket address holds (the terminating NUL not counted).
std::size_t unix_path_limit() noexcept;

// A socket bound at `path` and listening with `backlog`. With `mode`, the socket is given that mode
// before the bind, so the file appears with it (under the umask) and is never reachable more widely.
// ENAMETOOLONG when `path` exceeds unix_path_limit(), EINVAL when it is empty or holds a NUL byte,
// EADDRINUSE when something exists at `path` (it is not removed here).
std::expected<int, int> listen_unix(std::string_view path, int backlog,
                                    std::optional<mode_t> mode = std::nullopt) noexcept;

// A socket connected to the listener at `path`; an interrupted connect is tried again. ENOENT when
// nothing is there, ECONNREFUSED when nobody listens; the path errors as listen_unix.
std::expected<int, int> connect_unix(std::string_view path) noexcept;

}  // namespace platform::net
