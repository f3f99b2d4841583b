// Internals of the p2p endpoint (endpoint.h): the state that lives on the endpoint's strand. Only the
// p2p layer's own sources include this file. Every member without a lock is touched only on `strand`.
#pragma once

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/any_io_executor.hpp>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/net/udp.h"
#include "transport/core/p2p/endpoint.h"
#include "transport/core/p2p/quic_connection.h"
#include "transport/core/p2p/tls_identity.h"

namespace tovanik::transport::p2p {

class RelayClient;

Timestamp monotonic_now();

// Path probes: a first byte with the QUIC fixed bit (0x40) clear, then an 8-byte marker. QUIC may
// clear that bit too (the library always offers fixed-bit greasing to its peer), so the marker is
// what tells a probe from a QUIC packet: a short-header packet would need our own random
// connection ID to start with it.
inline constexpr std::uint8_t kProbePing = 0x01;
inline constexpr std::uint8_t kProbePong = 0x02;
inline constexpr std::array<std::uint8_t, 8> kProbeMarker = {'t', 'v', 'k', 'p', 'r', 'o', 'b', 'e'};
inline constexpr std::size_t kProbeSize = 1 + kProbeMarker.size() + 8 + PublicKey::kSize;
inline constexpr std::size_t kMaxDirectCandidates = 8;
inline constexpr std::size_t kMaxConnections = 512;
// Pings held for answering after a wake-up's QUIC datagrams; beyond this many they are answered at once.
inline constexpr std::size_t kMaxPendingPings = 256;

struct Probe {
  std::uint8_t type = 0;
  std::uint64_t txid = 0;
  PublicKey sender;
};
std::optional<Probe> decode_probe(std::span<const std::uint8_t> datagram);
// A probe's fields without checking that the sender's key is an Ed25519 point (which costs a field
// square root): enough to answer a ping, which says nothing about who sent it, and to compare a pong's
// sender with the key a connection dialled. `sender` points into the datagram.
struct ProbeView {
  std::uint8_t type = 0;
  std::uint64_t txid = 0;
  std::span<const std::uint8_t, PublicKey::kSize> sender;
};
std::optional<ProbeView> view_probe(std::span<const std::uint8_t> datagram);
std::array<std::uint8_t, kProbeSize> encode_probe(const Probe& probe);

class ConnectionCore : public QuicConnection::Events, public std::enable_shared_from_this<ConnectionCore> {
 public:
  ConnectionCore(std::shared_ptr<EndpointCore> endpoint, bool server);

  // QuicConnection::Events
  void send_datagram(std::span<const std::uint8_t> datagram) override;
  void send_datagrams(std::span<const std::uint8_t> datagrams, std::size_t segment) override;
  void on_connection_id(std::span<const std::uint8_t> id, bool added) override;
  void on_change() override;

  // On the strand: run QUIC's timers and sends after something happened.
  void kick();
  void after_io();
  std::optional<ConnectionError> error_now() const;
  void publish_close();

  const std::shared_ptr<EndpointCore> endpoint;
  const bool server;
  std::unique_ptr<QuicConnection> quic;
  asio::steady_timer signal;  // waiters wait on it; any change cancels it
  asio::steady_timer expiry;
  bool expiry_loop_started = false;
  bool queued_for_accept = false;
  bool endpoint_closing = false;
  bool gone = false;
  std::optional<PublicKey> peer;
  std::string alpn;
  std::vector<std::string> ids;

  // Paths.
  std::vector<SocketAddress> candidates;
  std::optional<SocketAddress> direct;
  std::vector<SocketAddress> unreachable;  // candidates an ICMP error named, while dialling
  bool relay_not_here = false;             // the relay has nobody under the peer's key
  Timestamp last_pong = 0;
  std::optional<RelayUrl> relay;
  std::atomic<int> route{-1};  // -1 none, 0 direct, 1 relay

  mutable std::mutex close_mutex;
  std::optional<ConnectionError> closed_with;  // under close_mutex
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(asio::any_io_executor executor, EndpointOptions options, SecretKey key,
               std::shared_ptr<TlsIdentity> identity);
  ~EndpointCore();

  std::expected<void, std::string> open_socket();
  void start();
  // On the strand.
  void shutdown();
  void on_udp(const SocketAddress& from, std::span<const std::uint8_t> datagram);
  void on_relay_datagram(const RelayUrl& url, const PublicKey& from, std::span<const std::uint8_t> datagram);
  void on_quic_datagram(std::span<const std::uint8_t> datagram, const std::optional<SocketAddress>& udp_from,
                        const std::optional<std::pair<RelayUrl, PublicKey>>& relay_from);
  // Whether `connection` has a direct path that answered its probes lately (forgets it otherwise).
  bool direct_path(ConnectionCore& connection);
  void send_for(ConnectionCore& connection, std::span<const std::uint8_t> datagram);
  void send_udp(const SocketAddress& to, std::span<const std::uint8_t> datagram);
  // Datagrams of `segment` bytes (the last may be shorter) to one address: one send with segmentation
  // offload (UDP_SEGMENT) while the socket takes it, else one send each.
  void send_udp_segments(const SocketAddress& to, std::span<const std::uint8_t> datagrams, std::size_t segment);
  void forget(ConnectionCore& connection);
  // Reads the socket's error queue; an ICMP unreachable for every direct candidate of a dial without
  // a relay ends that dial.
  void drain_errors();
  void on_unreachable(const SocketAddress& to);
  // The relay answered that nobody is connected under `key`: dials through it to that key end, unless
  // a direct candidate may still answer.
  void on_relay_not_here(const RelayUrl& url, const PublicKey& key);
  void heartbeat_round();
  void flush_touched();
  RelayClient* relay_to(const ConnectionCore& connection);
  void relay_state_changed();
  std::vector<std::string> accepted_alpns() const;

  asio::awaitable<void> udp_loop();
  asio::awaitable<void> heartbeat_loop();

  asio::any_io_executor strand;  // p2p::make_strand
  EndpointOptions options;
  platform::net::Udp& udp_io;  // the calls the socket library does not make
  const SecretKey key;
  const std::shared_ptr<TlsIdentity> identity;
  std::optional<asio::ip::udp::socket> socket;
  bool segmentation_offload = true;  // cleared when the socket refuses UDP_SEGMENT
  asio::steady_timer heartbeat;
  asio::steady_timer accept_signal;
  std::chrono::milliseconds heartbeat_interval{1000};

  std::map<std::string, std::weak_ptr<ConnectionCore>, std::less<>> by_id;  // connection ID bytes
  std::set<std::shared_ptr<ConnectionCore>> connections;
  std::deque<std::shared_ptr<ConnectionCore>> accept_queue;
  std::map<std::uint64_t, std::weak_ptr<ConnectionCore>> probes;
  // Pings read in this wake-up, answered after its QUIC datagrams went out (flush_touched).
  std::vector<std::pair<SocketAddress, std::uint64_t>> pings_to_answer;
  std::map<RelayUrl, std::shared_ptr<RelayClient>> relays;
  std::vector<std::shared_ptr<ConnectionCore>> touched;  // received datagrams since the last flush_touched
  std::vector<std::shared_ptr<ConnectionCore>> touched_spare;  // storage for the next batch

  std::atomic<bool> closed{false};
  std::atomic<bool> drop_direct{false};

  mutable std::mutex mutex;  // guards the fields below (read from any thread)
  std::vector<std::string> alpns;
  std::vector<SocketAddress> bound;
  std::vector<RelayStatus> relay_snapshot;
  std::optional<RelayUrl> home_relay;
};

}  // namespace tovanik::transport::p2p
