// Endpoint: one peer-to-peer endpoint of the host, a live p2p endpoint (a "generation") plus the
// transport's own state around it, and the C++ calls the Node-API binding makes.
//
// Calls of the binding (all on the binding's run time; errors are TransportError, whose message() is
// the JavaScript error's message):
//   bind(runtime, EndpointConfig)   async   -> shared_ptr<Endpoint> | SecretKey | RelayUrl | Bind
//   port()                          sync    -> the first bound IPv4 UDP port, or nothing
//   close()                         async   never fails; also on a closed endpoint
//   rebind()                        async   -> nothing | Closed | Bind
//   address()                       sync    -> HostAddress (id, relay URLs, direct addresses)
//   set_relays(texts)               async   -> nothing | RelayUrl | Closed | Bind
//   relay_states()                  sync    -> one RelayState per configured relay text
//   network_change()                async   never fails
//   forward(target)                 sync    -> nothing | ForwardTarget | Closed | AlreadyForwards
//   admit_keys(stated, removed)     sync    -> texts that are not keys | Closed
//   disconnect(keys)                sync    -> texts that are not keys | Closed
//   route(id) / refusal(id)         sync    -> optional Route / Refusal, never fail
//   proxy(HostAddress)              async   -> shared_ptr<proxy::LoopbackProxy> | Host | Closed | Loopback
//                                            (proxy/loopback_proxy.h: close(), set_host(), port())
//   releasing the last shared_ptr<Endpoint> cancels the root token without waiting for the port.
//
// Generations. `rebind` begins a generation (cancelling the current generation token, counting
// `begun`), binds a new p2p endpoint on the run time from the current Settings, and places it:
// a generation is placed unless a newer one was placed first (then it is dropped unplaced); every
// finished rebind counts `settled`. When the last rebind in flight placed nothing (it failed or was
// stale) the current p2p endpoint keeps serving under a fresh generation token. `Shared::settled`
// waits until no rebind is in flight.
//
// Close: cancel root, close the p2p endpoint, then wait (at most 250 ms, retrying every 5 ms) until
// its UDP port can be bound again, so that a new bind on the same port succeeds.
//
// Locks: State before Admission before the phase cell before Settings; none is held across a wait or
// across binding and closing. A lock whose holder threw stays usable (std::mutex has no poisoning).
// Thread-safety: every member may be called from any thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/async/async_mutex.h"
#include "common/async/cancellation.h"
#include "common/async/watch_cell.h"
#include "transport/core/endpoint/host_address.h"
#include "transport/core/endpoint/settings.h"
#include "transport/core/endpoint/transport_error.h"
#include "transport/core/forward/admission.h"
#include "transport/core/forward/forwarder.h"
#include "transport/core/p2p/endpoint.h"

namespace tovanik::transport::proxy {
class LoopbackProxy;
}

namespace tovanik::transport::endpoint {

struct Phase {
  std::uint64_t begun = 0;
  std::uint64_t settled = 0;
  std::uint64_t placed = 0;
  bool operator==(const Phase&) const = default;
  bool is_settled() const { return settled >= begun; }
};

enum class Refusal { Removed, NoPlace };

struct RelayState {
  std::string url;
  bool connected = false;
  std::optional<std::string> refusal;
  bool operator==(const RelayState&) const = default;
};

using KeySet = forward::KeySet;

// A cached connection to one host peer (the dialling side): the async mutex guards `connection` and
// is held across a dial, so concurrent tunnels to one host share one dial.
struct HostSlot {
  common::async::AsyncMutex mutex;
  std::optional<p2p::Connection> connection;
};

struct State {
  std::optional<p2p::SocketAddress> forward;
  common::async::CancellationToken generation;
  std::map<p2p::PublicKey, std::shared_ptr<HostSlot>> hosts;
  std::shared_ptr<forward::AdmissionCell> admission;
  std::shared_ptr<p2p::Endpoint> endpoint;

  static State make(std::shared_ptr<p2p::Endpoint> endpoint, common::async::CancellationToken generation,
                    std::optional<p2p::SocketAddress> forward, KeySet stated, KeySet removed);
  // A forwarder when both a target and a p2p endpoint are present.
  std::optional<forward::Forwarder> forwarder(std::chrono::milliseconds first_stream) const;
};

// Test hooks of the generation machinery.
struct Hooks {
  // Awaited by a rebind of generation g before it binds (to order overlapping rebinds).
  std::function<asio::awaitable<void>(std::uint64_t g)> before_bind;
  // The next this many binds fail with "injected failure".
  std::atomic<int> failing_binds{0};
};

class Shared : public std::enable_shared_from_this<Shared> {
 public:
  Shared(asio::any_io_executor runtime, common::async::CancellationToken root, Settings settings, State state);

  // The State under its lock.
  class Locked {
   public:
    Locked(std::unique_lock<std::mutex> lock, State& state) : lock_(std::move(lock)), state_(&state) {}
    State* operator->() const { return state_; }
    State& operator*() const { return *state_; }

   private:
    std::unique_lock<std::mutex> lock_;
    State* state_;
  };

  Locked lock();
  std::expected<Locked, TransportError> lock_open();
  Settings settings() const;
  void replace_settings(Settings settings);
  std::chrono::milliseconds hold_bound() const;
  Phase phase() const { return phase_.get().first; }

  std::expected<std::uint64_t, TransportError> begin_rebind();
  asio::awaitable<std::expected<void, TransportError>> finish_rebind(std::uint64_t generation);
  // Spawns finish_rebind on the run time; the task keeps running when the caller stops waiting.
  asio::awaitable<std::expected<void, TransportError>> finish_on_runtime(std::uint64_t generation);
  std::expected<void, TransportError> place(std::uint64_t generation,
                                            std::expected<std::shared_ptr<p2p::Endpoint>, TransportError> outcome);
  // True once no rebind is in flight; false when the endpoint was closed first.
  asio::awaitable<bool> settled();
  // The same, also false once `cancel` (root or a token below it) is cancelled: a deadline or stop.
  asio::awaitable<bool> settled(common::async::CancellationToken cancel);
  std::optional<common::async::CancellationToken> settled_generation();

  // Dialling the host (one cached connection per host key). `open_stream` fails when the endpoint is
  // closed (Closed), the dial fails (the dial's error), or a stream cannot be opened on a fresh
  // connection either (Connection); `stop` withdraws a caller waiting for the host's slot (Cancelled).
  asio::awaitable<std::expected<p2p::BiStream, p2p::P2pError>> open_stream(p2p::PeerAddress host,
                                                                         common::async::CancellationToken stop);
  // Clears the host's refusal and records one when the host closes `connection` with code 1 or 4.
  void watch_refusal(const p2p::PublicKey& key, p2p::Connection connection);
  // Keeps the host's slot when it is free and holds an open connection, else drops it from `hosts`.
  void redial_unless_open(const p2p::PublicKey& key);

  // Tests: replaces starting the forwarder of a generation (default: forward::spawn on the run time).
  std::function<void(forward::Forwarder)> start_forwarder;
  // Starts the forwarder (through `start_forwarder` when set); nothing for none.
  void spawn_forwarder(std::optional<forward::Forwarder> start);

  const asio::any_io_executor runtime;
  const common::async::CancellationToken root;
  std::mutex refusals_mutex;
  std::map<p2p::PublicKey, Refusal> refusals;
  Hooks hooks;

 private:
  common::async::WatchCell<Phase> phase_;
  mutable std::mutex settings_mutex_;
  Settings settings_;
  std::mutex state_mutex_;
  State state_;
};

class Endpoint {
 public:
  static asio::awaitable<std::expected<std::shared_ptr<Endpoint>, TransportError>> bind(asio::any_io_executor runtime,
                                                                                       EndpointConfig config);
  // Binds a p2p endpoint from the settings: the fixed port first when one is given (and not
  // relay-only), else (or when that fails) a system-chosen port.
  static asio::awaitable<std::expected<std::shared_ptr<p2p::Endpoint>, TransportError>> bind_with(
      asio::any_io_executor runtime, const Settings& settings, Hooks* hooks = nullptr);

  explicit Endpoint(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  asio::awaitable<void> close();
  asio::awaitable<std::expected<void, TransportError>> rebind();
  std::optional<std::uint16_t> port() const;
  HostAddress address() const;
  asio::awaitable<void> network_change();
  asio::awaitable<std::expected<void, TransportError>> set_relays(std::vector<std::string> texts);
  std::vector<RelayState> relay_states() const;

  // Forwarding (host side): the target is "a.b.c.d:port" or "[v6]:port"; -> ForwardTarget | Closed |
  // AlreadyForwards. Starts the forwarder of the current generation (and of every later one).
  std::expected<void, TransportError> forward(std::string target);
  // Replaces the stated and removed key sets; -> the texts that are not keys (stated's first) | Closed.
  std::expected<std::vector<std::string>, TransportError> admit_keys(std::vector<std::string> stated,
                                                                    std::vector<std::string> removed);
  // Closes the admitted connections of these keys (code 5); -> the texts that are not keys | Closed.
  std::expected<std::vector<std::string>, TransportError> disconnect(std::vector<std::string> keys);
  // Dialling side: the route of the cached connection to that host, none while it is dialled, closed
  // or unknown; the refusal the host gave last. Neither fails (a text that is no key gives none).
  std::optional<p2p::Route> route(std::string_view endpoint_id) const;
  std::optional<Refusal> refusal(std::string_view endpoint_id) const;
  // A loopback CONNECT proxy to one host (defined by transport/core/proxy, link
  // tovanik_transport_proxy); -> Host | Closed | Loopback.
  asio::awaitable<std::expected<std::shared_ptr<proxy::LoopbackProxy>, TransportError>> proxy(HostAddress host);

  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  std::shared_ptr<Shared> shared_;
};

// The parsed URLs of `first` that `second` lacks, in `first`'s order (duplicates kept).
std::vector<p2p::RelayUrl> relays_missing_from(const RelayList& first, const RelayList& second);

// Waits (at most `limit`, retrying every 5 ms) until a UDP socket can bind 0.0.0.0:port.
asio::awaitable<void> wait_port_free(std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace tovanik::transport::endpoint
