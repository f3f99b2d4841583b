// The front end's relay: bytes from standard input to the service socket and from the socket to standard
// output, unchanged, in chunks of up to 64 KiB, each written on as soon as it is read.
//
// Contract
// - Ends with success when input ends, on an interrupt (the interrupt descriptor turns readable), when a
//   watchable parent is gone (checked on every tick, the first at once; then `parent_grace` later), or,
//   without a watchable parent and with an idle timeout, after that long without a forwarded chunk.
//   The service closing the socket ends it with `Disconnected`; read and write errors with `Io`.
// - Bytes already buffered in the connection's reader (sent behind the ready reply) are written first.
// - The two directions never wait for each other: each has one 64 KiB buffer, input is read again only
//   once its last chunk is passed on, and no write waits for room inside the call (the socket and socket
//   outputs are written with MSG_DONTWAIT, a blocking pipe at most PIPE_BUF bytes once poll reports room).
//   So answers keep reaching standard output while the socket toward the service is full, and the reverse.
// - Works with any kind of descriptor as input and output (pipes, sockets, regular files, /dev/null): it
//   uses poll, and never changes a descriptor's flags.
// Blocking; one call per process.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>

#include "platform/process/processes.h"
#include "quarn/service/client/client.h"

namespace quarn_mcp {

struct RelaySettings {
  int input_fd = 0;
  int output_fd = 1;
  int interrupt_fd = -1;
  platform::process::Pid recorded_parent = 0;  // watchable when at least 2
  std::function<platform::process::Pid()> parent_id;
  std::uint64_t idle_timeout_secs = 0;
  std::chrono::milliseconds tick{60000};
  std::chrono::milliseconds parent_grace{250};
};

enum class RelayEnd { InputEnded, Interrupted, ParentGone, Inactive };

std::expected<RelayEnd, quarn_service::ClientError> relay(quarn_service::ServiceConnection& connection,
                                                          const RelaySettings& settings);

}  // namespace quarn_mcp
