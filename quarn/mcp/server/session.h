// The session start (initialize handshake) and the serve loop of one MCP session.
//
// Contract
// - `serve_session` answers pings that arrive before "initialize", answers "initialize" (protocol version:
//   the client's when it sorts before "2025-11-25" byte-wise, else "2025-11-25"), and starts the serve
//   loop. It fails (McpErrorKind::handshake) with "connection closed: initialize request", "expect
//   initialized request, but received: {}", "initialize failed: {}" or "unexpected initialize result: {}";
//   or, with the failed send's kind, "Send message error {}, when sending {}". It sets no time limit: the
//   caller races it (the service host gives it 90 seconds).
// - The serve loop reads messages until end of input or until `cancel` fires. Each request runs in a task
//   of its own (on a strand of the session, so requests start in arrival order) and is answered with its
//   id, also when cancelled.
//   "notifications/cancelled" cancels the named request's token (a child of `cancel`). At end of input the
//   loop waits for the running requests to be answered and written, then closes the transport; when
//   `cancel` fires, the running requests are cancelled (and answer "Search cancelled") first, and so they
//   are when the client is gone (the transport's `peer_gone()`, checked at end of input and every 100 ms
//   while requests still run): nobody waits for their answers.
// - `RunningSession::wait()` completes when the loop has ended.
// Thread-safety: call `serve_session` from any coroutine; it moves itself onto the transport's strand.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "common/async/cancellation.h"
#include "common/async/oneshot.h"
#include "quarn/mcp/server/search_server.h"
#include "quarn/mcp/server/transport.h"

namespace quarn_mcp {

class RunningSession {
 public:
  RunningSession() = default;
  explicit RunningSession(common::async::OneshotReceiver<bool> done)
      : done_(std::make_shared<common::async::OneshotReceiver<bool>>(std::move(done))) {}
  // Call once.
  asio::awaitable<void> wait();

 private:
  std::shared_ptr<common::async::OneshotReceiver<bool>> done_;
};

asio::awaitable<std::expected<RunningSession, McpError>> serve_session(
    std::shared_ptr<SearchServer> server, std::shared_ptr<ProbeTolerantTransport> transport,
    common::async::CancellationToken cancel);

// The protocol version of the initialize answer.
std::string negotiate_protocol_version(std::string_view requested);

}  // namespace quarn_mcp
