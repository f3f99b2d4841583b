// The endpoint's dialling side: one cached connection per host key, the refusals hosts give, and the
// route of a cached connection.
#include "transport/core/endpoint/endpoint.h"

// GCC 12 reports the frame deallocation of some Asio coroutines as mismatched (a false positive of its
// coroutine lowering; Asio allocates and frees the frame with its own matched pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

namespace tovanik::transport::endpoint {

namespace {

// Waits for one connection to end and turns two application close codes into a recorded refusal;
// other reasons, such as a lost connection, leave the map untouched. The weak pointer is locked
// only after the wait, so a long-lived connection does not keep Shared alive.
asio::awaitable<void> watch_task(std::weak_ptr<Shared> weak, p2p::PublicKey key, p2p::Connection connection) {
  const p2p::ConnectionError why = co_await connection.closed();
  if (why.kind != p2p::ConnectionError::Kind::ApplicationClosed) co_return;
  std::optional<Refusal> refusal;
  if (why.code == forward::kNoPlace) refusal = Refusal::NoPlace;
  if (why.code == forward::kRemoved) refusal = Refusal::Removed;
  if (!refusal) co_return;
  auto shared = weak.lock();
  if (!shared) co_return;
  std::lock_guard lock(shared->refusals_mutex);
  shared->refusals[key] = *refusal;
}

}  // namespace

asio::awaitable<std::expected<p2p::BiStream, p2p::P2pError>> Shared::open_stream(p2p::PeerAddress host,
                                                                               common::async::CancellationToken stop) {
  std::shared_ptr<HostSlot> slot;
  std::shared_ptr<p2p::Endpoint> endpoint;
  {
    auto state = lock();
    auto& entry = state->hosts[host.id];
    if (!entry) entry = std::make_shared<HostSlot>();
    // The shared pointer keeps the slot valid after State is unlocked, even if
    // `redial_unless_open` erases the map entry meanwhile.
    slot = entry;
    endpoint = state->endpoint;
  }
  if (!endpoint) co_return p2p::p2p_failure(p2p::P2pError::Kind::Closed, "the endpoint is closed");
  // Two attempts cover a cached connection that still looks open but can no longer give a stream:
  // the first attempt fails and empties the slot, the second dials anew. A failed dial returns at
  // once and is not retried.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto guard = co_await slot->mutex.async_lock(stop, asio::use_awaitable);
    if (!guard) co_return p2p::p2p_failure(p2p::P2pError::Kind::Cancelled, "stopped");
    std::optional<p2p::Connection> connection;
    if (slot->connection && !slot->connection->close_reason()) {
      connection = slot->connection;
    } else {
      auto dialled = co_await endpoint->connect(host, std::string(forward::kAlpn));
      if (!dialled) co_return std::unexpected(std::move(dialled.error()));
      watch_refusal(host.id, *dialled);
      slot->connection = *dialled;
      connection = std::move(*dialled);
    }
    // Opening a stream may wait, so the slot is freed first and other callers can use the same
    // connection meanwhile.
    guard->unlock();
    auto opened = co_await connection->open_bi();
    if (opened) co_return std::move(*opened);
    auto again = co_await slot->mutex.async_lock(stop, asio::use_awaitable);
    if (!again) co_return p2p::p2p_failure(p2p::P2pError::Kind::Cancelled, "stopped");
    // Another caller may have dialled again while this one was waiting. Comparing the connections
    // makes sure only the one that failed is dropped, not its replacement.
    if (slot->connection && *slot->connection == *connection) slot->connection.reset();
  }
  co_return p2p::p2p_failure(p2p::P2pError::Kind::Connection, "no stream could be opened to the host");
}

void Shared::watch_refusal(const p2p::PublicKey& key, p2p::Connection connection) {
  {
    std::lock_guard lock(refusals_mutex);
    // The old refusal must go before the watcher starts; erasing later could wipe what the new
    // connection has just reported.
    refusals.erase(key);
  }
  asio::co_spawn(runtime, watch_task(weak_from_this(), key, std::move(connection)), asio::detached);
}

void Shared::redial_unless_open(const p2p::PublicKey& key) {
  auto state = lock();
  auto it = state->hosts.find(key);
  if (it == state->hosts.end()) return;
  auto slot = it->second;
  // State is locked here, so the slot may only be tried, not waited for. A busy slot counts as not
  // open and is dropped; a caller already holding it carries on with its own pointer, while later
  // callers get a new slot.
  if (auto guard = slot->mutex.try_lock()) {
    if (slot->connection && !slot->connection->close_reason()) return;
  }
  state->hosts.erase(it);
}

std::optional<p2p::Route> Endpoint::route(std::string_view endpoint_id) const {
  auto key = p2p::PublicKey::parse(endpoint_id);
  if (!key) return std::nullopt;
  std::shared_ptr<HostSlot> slot;
  {
    auto state = shared_->lock();
    auto it = state->hosts.find(*key);
    if (it != state->hosts.end()) slot = it->second;
  }
  if (!slot) return std::nullopt;
  // A synchronous call cannot await the async mutex, so a slot in use gives no route.
  auto guard = slot->mutex.try_lock();
  if (!guard) return std::nullopt;
  if (!slot->connection || slot->connection->close_reason()) return std::nullopt;
  return slot->connection->route();
}

std::optional<Refusal> Endpoint::refusal(std::string_view endpoint_id) const {
  auto key = p2p::PublicKey::parse(endpoint_id);
  if (!key) return std::nullopt;
  std::lock_guard lock(shared_->refusals_mutex);
  auto it = shared_->refusals.find(*key);
  if (it == shared_->refusals.end()) return std::nullopt;
  return it->second;
}

}  // namespace tovanik::transport::endpoint
