// The watch session: the rest of a watch connection after its hello.
//
// Contract
// - Registers a subscription of the session's directory on its index's watch registry (and, when asked,
//   listeners for repository and reference changes), then answers "ready" (or "error" with the refusal:
//   "invalid_request" for a pattern error, otherwise "index" {root, the library's text}; nothing stays
//   registered). A watcher that is still starting is waited for, at most 30 s, before the registration.
// - Streams the changes as `Events` frames of at most 128 events, merged while they wait (see
//   subscription_state.h); more than 4,096 pending become one "Rescan".
// - Checks once a second (the first check at once) that the index's watcher runs and the directory
//   exists; a failed check sends what is queued, then a `Failed` frame ("index" {root, "the filesystem
//   watcher stopped"} or "scope" {dir, "the directory was removed"}), then ends the stream.
// - Follows the session to another index: what was queued is dropped, one "Rescan" is sent, and only the
//   new index's changes follow.
// - The client's bytes after its hello are read and thrown away, so a client that sent something and
//   left is seen as gone at once. Every registration is released on the blocking pool when the
//   connection ends; nobody waits for it.
// Thread-safety: one session per connection. Callbacks run on the index's watch callback thread and only
// touch the subscription's state under its lock.
#pragma once

#include <expected>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "quarn/core/error/error.h"
#include "quarn/mcp/service/index_registry.h"
#include "quarn/service/control.h"

namespace quarn_mcp::watch {

asio::awaitable<std::expected<void, quarn_search::IoError>> serve_watch_subscription(
    std::shared_ptr<SessionRecord> record, quarn_service::WatchRequest request, SessionStream stream,
    asio::any_io_executor blocking);

}  // namespace quarn_mcp::watch
