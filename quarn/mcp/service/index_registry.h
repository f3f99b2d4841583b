// The seam between the service host and the shared indexes: the host opens one session per MCP, program
// or watch connection through an IndexRegistry and hands the record it gets to whatever serves the
// session; status reports read the registry's indexes and sessions.
//
// Contract
// - `open_session` resolves the request's scope, finds or creates an index for it, and records the
//   session together with its pass (so the session stays counted exactly as long as the record lives).
//   It fails with a ServiceError ("scope", "scope_refused", "index", "registry_unavailable", or
//   "invalid_request" for a session kind it does not serve); the pass is then dropped with the request.
//   Cancelling `cancel` (the connection's client left) abandons the open: it then fails at once, and an
//   index creation it was running is no longer waited for, so the next request for the same index creates.
// - A SessionRecord's `warnings` are those of its current index, taken at the moment of the call; its
//   `index_source` is what the MCP tool bodies search through.
// - `index_statuses` / `session_statuses` list live indexes in creation order and live sessions in
//   opening order; they only take short locks.
// - SessionServers serve program and watch sessions after the host has opened them (the watch
//   subscription writes its own ready reply).
// - What program and watch sessions read of their session (`scope`, `current_index`, `acquire_index`,
//   `refresh_repository`, `index_changes`) has defaults for records that serve MCP sessions only: no
//   index, an index that never moves, no repository.
// Thread-safety: every member is safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "common/async/cancellation.h"
#include "common/async/watch_cell.h"
#include "quarn/core/error/error.h"
#include "quarn/core/picker/picker_types.h"
#include "quarn/mcp/server/interfaces.h"
#include "quarn/mcp/service/session_gate.h"
#include "quarn/service/control.h"

namespace quarn_search {
class SharedPickerInner;
}

namespace quarn_mcp {

// What program and watch sessions see of the shared index their session is on: copies taken at one
// moment. The registry may move the session to another index at any time, so a session takes a fresh
// view per request.
struct SessionIndex {
  std::string id;                // the index's id; also the `index` of the grep cursors made on it
  std::filesystem::path root;    // the index root (its picker's base path)
  std::string relative_dir;      // the session's directory below `root`: "" or "a/b/"
  std::shared_ptr<quarn_search::SharedPickerInner> picker;  // its picker slot, watch registry, listeners
  // The index's status: scanning flag, pending rescans, walk flag, files found, watcher status byte and
  // the stop (cancel) flag.
  quarn_search::ScanSignals signals;
  bool watch = false;             // the index runs a file-system watcher
  bool content_indexing = false;  // its options ask for content indexing
  std::function<bool()> ready;    // the index's published readiness (false until its first scan is in)
  std::shared_ptr<const void> keep_alive;  // holds the shared index while the view lives
};

// Why `SessionRecord::acquire_index` gave no index.
struct IndexAccessError {
  enum class Kind : std::uint8_t { Building, CoverageChanging, Service, Background };
  Kind kind = Kind::Building;
  quarn_service::ServiceError service{};  // Service
  std::string message{};                   // Background: the failed task's own text
};

class SessionRecord {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  virtual ~SessionRecord() = default;
  virtual quarn_service::SessionKind kind() const = 0;
  virtual std::vector<std::string> warnings() const = 0;
  virtual std::shared_ptr<IndexSource> index_source() = 0;

  // The canonical path of the session's directory.
  virtual std::filesystem::path scope() const { return {}; }
  // The session's current index as it is now (ready or not), without waiting; none when the record has
  // no shared index.
  virtual std::optional<SessionIndex> current_index() const { return std::nullopt; }
  // The one way a request gets its session's index. Without a deadline it does not wait: the index is
  // handed out in its current state. With one it waits until the index is ready (polled every 20 ms on
  // the caller's executor) and fails with Building when the deadline passes first. A registry may check
  // coverage here and move the session (CoverageChanging when that keeps failing). The default serves
  // `current_index` and answers "registry_unavailable" without one.
  virtual asio::awaitable<std::expected<SessionIndex, IndexAccessError>> acquire_index(std::optional<Deadline> deadline);
  // Blocking (call on the blocking pool): looks the git work tree that holds the session's directory up
  // again and returns it; none outside any work tree or with git disabled for the session.
  virtual std::optional<std::filesystem::path> refresh_repository() { return std::nullopt; }
  // A cell whose version moves each time the registry replaces the session's index (the default never
  // moves). Watch sessions follow it.
  virtual common::async::WatchCell<std::uint64_t> index_changes() const { return common::async::WatchCell<std::uint64_t>(0); }
};

class IndexRegistry {
 public:
  virtual ~IndexRegistry() = default;
  virtual asio::awaitable<std::expected<std::shared_ptr<SessionRecord>, quarn_service::ServiceError>> open_session(
      const quarn_service::Request& request, quarn_service::SessionKind kind, SessionPass pass,
      common::async::CancellationToken cancel) = 0;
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
