// connect_service: find or start this build's shared service and open a session with it.
//
// Order: one attempt; then the build's startup lock (retried every 20 ms), a second attempt under it, and
// the owner lock: held (a live service not answering yet) -> release, 100 ms, start over, unless the
// endpoint file names another build (`BuildCollision`); free -> remove the stale endpoint file, start a
// service (ETXTBSY retried 20 times, 25 ms apart) and attempt every 50 ms until it answers or exits
// (`StartupFailed` with its exit status and captured standard error). The startup lock is released on
// every way out; a started child is handed to the reaper. Every wait checks the deadline, after which the
// result is `Unavailable` with `deadline_length`.
// Blocking; keeps no state between calls.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/service/client/client.h"
#include "quarn/service/client/spawn.h"

namespace quarn_service {

inline constexpr std::chrono::seconds kConnectDeadline{90};

struct ConnectedSession {
  ServiceConnection connection;
  std::vector<std::string> warnings;
};

std::expected<ConnectedSession, ClientError> connect_service(const Namespace& ns, std::string_view fingerprint,
                                                             const Request& request, const LaunchSettings& launch,
                                                             std::chrono::steady_clock::duration deadline_length =
                                                                 kConnectDeadline);

}  // namespace quarn_service
