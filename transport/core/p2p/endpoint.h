// The p2p endpoint: QUIC connections between endpoints named by Ed25519 keys, over UDP directly or
// through relay servers of our own protocol (relay_client.h).
//
// Contract
// - `bind` opens one IPv4 UDP socket (0.0.0.0, the bind address's port or a system-chosen one) unless
//   the options have no IP transports, and starts a relay client for each relay of the relay map.
// - Paths. QUIC sees one fixed virtual path per connection; this layer sends each datagram either by
//   UDP or through a relay: through a relay first when one is shared with the peer, directly once a
//   probe to one of the peer's direct addresses was answered, and through the relay again after three
//   heartbeats without an answer. With no relay, datagrams go to the peer's direct addresses at once.
//   Probes are datagrams whose first byte has the QUIC fixed bit clear followed by an 8-byte marker.
//   There is no hole punching and no address discovery.
// - Own address: the key, the first connected relay (the home relay), and the addresses of the
//   machine's interfaces (loopback included) with the bound port.
// - `accept` yields incoming connections whose handshake completed, with one of the ALPNs set by
//   `set_alpns` (none set: every incoming handshake fails). `connect` dials a peer address with one
//   ALPN; the peer must present exactly the dialled key.
// - Close: `close` closes every connection (application code 0, reason "endpoint closed"), stops
//   the relay clients and closes the socket; afterwards `accept` gives nothing and `connect` fails
//   (P2pError Closed). A failed dial is Unreachable (no path, or no answer on any direct address),
//   Connection (the handshake or the connection failed), Cancelled, or Quic/Tls (set-up).
//   Dropping the last handle does the same without waiting.
// - Streams are bidirectional. A write waits while the stream holds 1 MiB of unacknowledged bytes;
//   reading gives flow credit back. Error codes of reset and stop are application codes.
// Thread-safety: every object here may be used from any thread; the work of one endpoint and all its
// connections runs on one strand of the executor given to `bind`. The awaitable operations support
// per-operation cancellation (e.g. `co_await (a || b)`): a cancelled wait ends with `Cancelled`.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transport/core/p2p/keys.h"
#include "transport/core/p2p/options.h"
#include "transport/core/p2p/p2p_error.h"
#include "transport/core/p2p/peer_address.h"
#include "transport/core/p2p/relay_url.h"
#include "transport/core/p2p/socket_address.h"

namespace tovanik::transport::p2p {

class EndpointCore;
class ConnectionCore;

enum class Route { Direct, Relay };

// Why a connection is over.
struct ConnectionError {
  enum class Kind {
    ApplicationClosed,  // the peer closed with `code` and `reason`
    LocallyClosed,      // this side closed it (`code`, `reason` as given)
    TransportError,     // a protocol or handshake failure (`reason` says which)
    TimedOut,           // idle timeout or no answer to the handshake
    EndpointClosed,
  };
  Kind kind = Kind::EndpointClosed;
  std::uint64_t code = 0;
  std::string reason;

  std::string message() const;
};

struct StreamError {
  enum class Kind { Reset, Stopped, ConnectionLost, Closed, Cancelled };
  Kind kind = Kind::Closed;
  std::uint64_t code = 0;              // Reset / Stopped: the peer's code
  std::optional<ConnectionError> connection;  // ConnectionLost

  std::string message() const;
};

struct RelayStatus {
  enum class State { Connecting, Connected, Disconnected };
  RelayUrl url;
  State state = State::Connecting;
  std::optional<std::string> last_failure;
  std::optional<std::string> denied_reason;  // the server's reason when it refused this endpoint
};

class SendStream {
 public:
  SendStream(std::shared_ptr<ConnectionCore> connection, std::int64_t id);
  ~SendStream();
  SendStream(SendStream&&) noexcept = default;
  SendStream& operator=(SendStream&&) noexcept = default;

  // Waits until every byte is buffered (not acknowledged).
  asio::awaitable<std::expected<void, StreamError>> write_all(std::span<const std::uint8_t> data);
  // No more data; the peer reads to its end.
  void finish();
  void reset(std::uint64_t code);
  // Waits until the peer acknowledged everything finished, or the stream failed.
  asio::awaitable<std::expected<void, StreamError>> finished();
  std::int64_t id() const { return id_; }

 private:
  std::shared_ptr<ConnectionCore> connection_;
  std::int64_t id_;
};

class RecvStream {
 public:
  RecvStream(std::shared_ptr<ConnectionCore> connection, std::int64_t id);
  ~RecvStream();
  RecvStream(RecvStream&&) noexcept = default;
  RecvStream& operator=(RecvStream&&) noexcept = default;

  // Some bytes (at most into.size()), or 0 at the end of the stream.
  asio::awaitable<std::expected<std::size_t, StreamError>> read_some(std::span<std::uint8_t> into);
  void stop(std::uint64_t code);
  std::int64_t id() const { return id_; }

 private:
  friend struct BiStream;
  std::shared_ptr<ConnectionCore> connection_;
  std::int64_t id_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
  // The strand the stream's connection runs on: a task that drives the stream from this strand has its
  // reads and writes done in place, without a hand-over to the strand and back per call.
  asio::any_io_executor strand() const;
};

class Connection {
 public:
  explicit Connection(std::shared_ptr<ConnectionCore> core);

  const PublicKey& remote_id() const;
  const std::string& alpn() const;
  // Waits for stream credit when the peer's limit of concurrent streams is reached.
  asio::awaitable<std::expected<BiStream, ConnectionError>> open_bi();
  asio::awaitable<std::expected<BiStream, ConnectionError>> accept_bi();
  // Thread-safe and immediate; the peer learns code and reason.
  void close(std::uint64_t code, std::string_view reason);
  // Present once the connection is over.
  std::optional<ConnectionError> close_reason() const;
  asio::awaitable<ConnectionError> closed();
  // The path the last datagram took; none before the first one.
  std::optional<Route> route() const;
  // The same connection (not merely one to the same peer).
  bool operator==(const Connection& other) const { return core_ == other.core_; }

 private:
  std::shared_ptr<ConnectionCore> core_;
};

class Endpoint {
 public:
  static asio::awaitable<std::expected<std::shared_ptr<Endpoint>, P2pError>> bind(asio::any_io_executor executor,
                                                                                     EndpointOptions options);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  const PublicKey& id() const;
  void set_alpns(std::vector<std::string> alpns);
  // The local UDP socket addresses (empty without IP transports or after close).
  std::vector<SocketAddress> bound_sockets() const;
  PeerAddress address() const;
  std::vector<RelayStatus> relay_statuses() const;
  asio::awaitable<void> insert_relay(RelayUrl url, RelayConfig config);
  asio::awaitable<void> remove_relay(RelayUrl url);
  // Reconnects the relays and probes the peers' addresses again.
  asio::awaitable<void> network_change();

  asio::awaitable<std::expected<Connection, P2pError>> connect(PeerAddress peer, std::string alpn);
  // Nothing once the endpoint is closed.
  asio::awaitable<std::optional<Connection>> accept();
  asio::awaitable<void> close();
  bool closed() const;

  // Test hook: while set, every direct (UDP) datagram in or out is dropped.
  void set_drop_direct(bool drop);

 private:
  explicit Endpoint(std::shared_ptr<EndpointCore> core);
  std::shared_ptr<EndpointCore> core_;
};

}  // namespace tovanik::transport::p2p
