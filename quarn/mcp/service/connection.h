// The service's handling of one accepted connection: peer check, the hello (at most 65,536 bytes before
// its line feed, within 10 s), then exactly one request: status and stop are answered with one reply line;
// session, program and watch open a counted session and hand the same socket, with every byte already
// read behind the hello, to the MCP session, the program session or the watch subscription.
//
// Contract
// - A peer of another user, a hello that never comes and a peer that closes before a whole line get no
//   reply; every refusal is one "error" reply line, after which the connection is closed.
// - The MCP session must finish its initialize exchange within `mcp_init_wait` (90 s) of the ready reply.
// - `connection_task` logs a connection that broke off as one warning "Service connection ended" (target
//   quarn_mcp::service, field error); refusals answered with a reply are not logged.
// - `abort` of a ConnectionControl ends the connection's reads at once (both directions shut down).
// Thread-safety: one task per connection; ServiceState is shared and immutable after start (its members
// are themselves thread-safe).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/async/cancellation.h"
#include "common/async/oneshot.h"
#include "quarn/core/error/error.h"
#include "quarn/mcp/server/interfaces.h"
#include "quarn/mcp/service/index_registry.h"
#include "quarn/mcp/service/session_gate.h"
#include "platform/io/unique_fd.h"

namespace quarn_mcp {

using StopOutcome = std::expected<void, quarn_service::ServiceError>;
using StopRequest = common::async::OneshotSender<StopOutcome>;

struct ServiceState {
  std::string token;
  std::string build;
  std::shared_ptr<IndexRegistry> registry;
  std::shared_ptr<SessionGate> gate;
  std::shared_ptr<ToolBodies> bodies;
  std::shared_ptr<SessionServers> servers;  // may be null when the registry serves MCP sessions only
  asio::any_io_executor io;        // the scheduler the MCP sessions run on
  asio::any_io_executor blocking;
  // Hands a stop request to the accept loop; false when the loop no longer takes any.
  std::function<bool(StopRequest)> send_stop;
  std::chrono::steady_clock::duration hello_wait = std::chrono::seconds(10);
  std::chrono::steady_clock::duration mcp_init_wait = std::chrono::seconds(90);
};

// What the accept loop keeps of a running connection, to end it at exit.
class ConnectionControl {
 public:
  void attach(int fd);
  void detach();
  void abort();
  const common::async::CancellationToken& cancel() const { return cancel_; }

 private:
  std::mutex mu_;
  platform::io::UniqueFd fd_;  // a duplicate of the connection's socket, for shutdown only
  bool aborted_ = false;
  common::async::CancellationToken cancel_;
};

quarn_service::ServiceStatus service_status(const ServiceState& state);

asio::awaitable<std::expected<void, quarn_search::IoError>> handle_connection(
    platform::io::UniqueFd socket, std::shared_ptr<ServiceState> state, std::shared_ptr<ConnectionControl> control);

asio::awaitable<void> connection_task(platform::io::UniqueFd socket, std::shared_ptr<ServiceState> state,
                                      std::shared_ptr<ConnectionControl> control);

}  // namespace quarn_mcp
