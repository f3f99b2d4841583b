// The configuration a p2p endpoint is bound with, and the builder that assembles it. The builder
// is a value: each call changes one aspect; `Endpoint::bind` (endpoint.h) consumes it.
//
// - Relays: disabled, or a relay map (one entry per distinct URL). There are no built-in relays.
// - IP transports: on by default (one IPv4 UDP socket on 0.0.0.0, port chosen by the system, unless
//   a bind address is set); `clear_ip_transports` leaves the endpoint with relays only.
// - QUIC: the limits of concurrent streams the peer may open, idle timeout, keep-alive interval.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/udp.h"
#include "transport/core/p2p/keys.h"
#include "transport/core/p2p/p2p_error.h"
#include "transport/core/p2p/relay_url.h"
#include "transport/core/p2p/socket_address.h"

namespace tovanik::transport::p2p {

struct TransportConfig {
  std::uint64_t max_concurrent_bidi_streams = 100;
  std::uint64_t max_concurrent_uni_streams = 100;
  std::chrono::milliseconds idle_timeout{30'000};
  std::chrono::milliseconds keep_alive{5'000};
};

// Per-relay settings. The QUIC port is where a relay would offer address discovery; it is
// recorded and not used.
struct RelayConfig {
  std::uint16_t quic_port = 7842;
  bool operator==(const RelayConfig&) const = default;
};

using RelayMap = std::map<RelayUrl, RelayConfig>;

struct RelayMode {
  bool enabled = false;
  RelayMap map;

  static RelayMode disabled() { return {}; }
  static RelayMode custom(RelayMap map) { return {true, std::move(map)}; }
};

struct EndpointOptions {
  std::optional<SecretKey> secret_key;  // none: a fresh key is generated at bind
  RelayMode relay_mode;
  TransportConfig transport;
  bool ip_transports = true;
  std::optional<SocketAddress> bind_v4;
  // Probes to direct addresses go out once per interval; three unanswered ones fall back to a relay.
  std::chrono::milliseconds heartbeat_interval{1000};
  // Tests only: dial without presenting a certificate.
  bool test_omit_client_certificate = false;
  // Tests only: a PEM file of certificates trusted for https relays besides the system's.
  std::optional<std::string> test_relay_trust_file;
  // Tests only: the UDP calls beyond the socket library's (segmented send and receive, the error queue);
  // null: the real ones. Must outlive the endpoint.
  platform::net::Udp* test_udp = nullptr;
};

class EndpointBuilder {
 public:
  static EndpointBuilder empty() { return EndpointBuilder(); }

  // The smallest useful configuration: IPv4 transport, no relays.
  EndpointBuilder& preset_minimal() {
    options_.ip_transports = true;
    options_.relay_mode = RelayMode::disabled();
    return *this;
  }
  EndpointBuilder& relay_mode(RelayMode mode) {
    options_.relay_mode = std::move(mode);
    return *this;
  }
  EndpointBuilder& secret_key(SecretKey key) {
    options_.secret_key = std::move(key);
    return *this;
  }
  EndpointBuilder& transport_config(TransportConfig config) {
    options_.transport = config;
    return *this;
  }
  EndpointBuilder& clear_ip_transports() {
    options_.ip_transports = false;
    options_.bind_v4.reset();
    return *this;
  }
  // Refuses anything but an IPv4 address (kind SocketAddress).
  std::expected<void, P2pError> bind_addr_v4(const SocketAddress& address) {
    if (!address.address().is_v4()) return p2p_failure(P2pError::Kind::SocketAddress, "not an IPv4 socket address");
    options_.bind_v4 = address;
    return {};
  }

  const EndpointOptions& options() const { return options_; }
  EndpointOptions take() && { return std::move(options_); }

 private:
  EndpointBuilder() = default;
  EndpointOptions options_;
};

}  // namespace tovanik::transport::p2p
