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
//   (forward, proxy, admit_keys, disconnect, route, refusal: the forwarding and proxy layer)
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

#include "common/async/cancellation.h"
#include "common/async/watch_cell.h"
#include "transport/core/endpoint/host_address.h"
#include "transport/core/endpoint/settings.h"
#include "transport/core/endpoint/transport_error.h"
#include "transport/core/p2p/endpoint.h"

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

using KeySet = std::set<p2p::PublicKey>;

// The admitted-connection bookkeeping of one generation; the key sets survive rebinds.
struct Admission {
  KeySet stated;
  KeySet removed;
};

struct AdmissionCell {
  std::mutex mutex;
  Admission admission;
};

// A cached connection to a host peer (the dialling side), one slot per host key.
struct HostSlot {
  std::mutex mutex;
  std::optional<p2p::Connection> connection;
};

// What a generation's forwarder needs; made when a forward target and a p2p endpoint are present.
struct ForwarderStart {
  p2p::SocketAddress target;
  std::shared_ptr<p2p::Endpoint> endpoint;
  common::async::CancellationToken generation;
  std::shared_ptr<AdmissionCell> admission;
};

struct State {
  std::optional<p2p::SocketAddress> forward;
  common::async::CancellationToken generation;
  std::map<p2p::PublicKey, std::shared_ptr<HostSlot>> hosts;
  std::shared_ptr<AdmissionCell> admission;
  std::shared_ptr<p2p::Endpoint> endpoint;

  static State make(std::shared_ptr<p2p::Endpoint> endpoint, common::async::CancellationToken generation,
                    std::optional<p2p::SocketAddress> forward, KeySet stated, KeySet removed);
  std::optional<ForwarderStart> forwarder() const;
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
  std::optional<common::async::CancellationToken> settled_generation();

  // Started for each generation that has a forward target (set by the forwarding layer).
  std::function<void(ForwarderStart)> start_forwarder;

  const asio::any_io_executor runtime;
  const common::async::CancellationToken root;
  std::mutex refusals_mutex;
  std::map<p2p::PublicKey, Refusal> refusals;
  Hooks hooks;

 private:
  void spawn_forwarder(std::optional<ForwarderStart> start);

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

  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  std::shared_ptr<Shared> shared_;
};

// The parsed URLs of `first` that `second` lacks, in `first`'s order (duplicates kept).
std::vector<p2p::RelayUrl> relays_missing_from(const RelayList& first, const RelayList& second);

// Waits (at most `limit`, retrying every 5 ms) until a UDP socket can bind 0.0.0.0:port.
asio::awaitable<void> wait_port_free(std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace tovanik::transport::endpoint
