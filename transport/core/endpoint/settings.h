// Settings: the validated endpoint configuration the host binds with, and the one builder of the
// p2p endpoint made from it (every generation of an endpoint is configured by `builder`).
//
// - `parse` checks the secret key length first (a 31-byte key is reported even when a relay text is
//   bad too), then the relay texts in order (the first bad one is reported, later ones unread).
// - `relays` keeps the host's own text beside each parsed URL, in the host's order, duplicates
//   included: relay states report the texts. The relay map has one entry per distinct URL.
// - `hold` is always 10 s (how long a loopback proxy connection waits for a settled endpoint).
// Values: no locks, no waiting. The secret key is wiped when the last copy goes away.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "transport/core/endpoint/transport_error.h"
#include "transport/core/p2p/keys.h"
#include "transport/core/p2p/options.h"
#include "transport/core/p2p/relay_url.h"

namespace tovanik::transport::endpoint {

// What the host hands in to bind an endpoint, in this order.
struct EndpointConfig {
  std::vector<std::uint8_t> secret_key;
  std::vector<std::string> relay_urls;
  bool relay_only = false;
  std::optional<std::uint16_t> port;
};

using RelayList = std::vector<std::pair<std::string, p2p::RelayUrl>>;

inline constexpr std::uint64_t kMaxBidiStreams = 32;
inline constexpr std::uint64_t kMaxUniStreams = 0;

struct Settings {
  p2p::SecretKey secret_key;
  RelayList relays;
  // How long a loopback proxy connection waits for a settled endpoint.
  std::chrono::milliseconds hold{10'000};
  std::optional<std::uint16_t> port;
  bool relay_only = false;
  // With `hold`, the timing record of the data path (unit tests shorten both): how long an admitted
  // connection may go without opening a stream.
  std::chrono::milliseconds first_stream{10'000};

  static std::expected<Settings, TransportError> parse(EndpointConfig config);

  // With `with_port`, the IPv4 socket binds at 0.0.0.0:port; callers set it only when a port is
  // given and relay_only is false.
  std::expected<p2p::EndpointBuilder, TransportError> builder(bool with_port, std::uint16_t port) const;
  p2p::RelayMode relay_mode() const;
};

std::expected<RelayList, TransportError> parse_relays(std::vector<std::string> texts);

}  // namespace tovanik::transport::endpoint
