// The seam between the service host and the shared indexes: the host opens one session per MCP, program
// or watch connection through an IndexRegistry and hands the record it gets to whatever serves the
// session; status reports read the registry's indexes and sessions.
//
// Contract
// - `open_session` resolves the request's scope, finds or creates an index for it, and records the
//   session together with its pass (so the session stays counted exactly as long as the record lives).
//   It fails with a ServiceError ("scope", "scope_refused", "index", "registry_unavailable", or
//   "invalid_request" for a session kind it does not serve); the pass is then dropped with the request.
// - A SessionRecord's `warnings` are those of its current index, taken at the moment of the call; its
//   `index_source` is what the MCP tool bodies search through.
// - `index_statuses` / `session_statuses` list live indexes in creation order and live sessions in
//   opening order; they only take short locks.
// - SessionServers serve program and watch sessions after the host has opened them (the watch
//   subscription writes its own ready reply).
// Thread-safety: every member is safe from any thread.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "quarn/core/error/error.h"
#include "quarn/mcp/server/interfaces.h"
#include "quarn/mcp/service/session_gate.h"
#include "quarn/service/control.h"

namespace quarn_mcp {

class SessionRecord {
 public:
  virtual ~SessionRecord() = default;
  virtual quarn_service::SessionKind kind() const = 0;
  virtual std::vector<std::string> warnings() const = 0;
  virtual std::shared_ptr<IndexSource> index_source() = 0;
};

class IndexRegistry {
 public:
  virtual ~IndexRegistry() = default;
  virtual asio::awaitable<std::expected<std::shared_ptr<SessionRecord>, quarn_service::ServiceError>> open_session(
      const quarn_service::Request& request, quarn_service::SessionKind kind, SessionPass pass) = 0;
  virtual std::vector<quarn_service::IndexStatus> index_statuses() = 0;
  virtual std::vector<quarn_service::SessionStatus> session_statuses() = 0;
};

// The rest of a connection after its hello: the socket and the bytes already read behind the hello line.
struct SessionStream {
  asio::posix::stream_descriptor socket;
  std::string buffered;
};

class SessionServers {
 public:
  virtual ~SessionServers() = default;
  virtual asio::awaitable<std::expected<void, quarn_search::IoError>> serve_program(
      std::shared_ptr<SessionRecord> record, SessionStream stream) = 0;
  virtual asio::awaitable<std::expected<void, quarn_search::IoError>> serve_watch(
      std::shared_ptr<SessionRecord> record, quarn_service::WatchRequest subscription, SessionStream stream) = 0;
};

}  // namespace quarn_mcp
