// Host address: the three texts by which the host names a peer (endpoint id, relay URL texts,
// direct socket address texts), and their conversion to and from the p2p layer's PeerAddress.
//
// `parse_host` reads the endpoint id first (a bad id is reported even when the lists are bad too),
// then the relay texts, then the direct addresses, each in order, stopping at the first failure with
// one of the reasons "endpoint id: {}", "relay URL {}: {}", "direct address {}: {}".
// `host_address_of` lists the sets in their sorted order. Pure functions, thread-safe.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "transport/core/endpoint/transport_error.h"
#include "transport/core/p2p/keys.h"
#include "transport/core/p2p/peer_address.h"

namespace tovanik::transport::endpoint {

struct HostAddress {
  std::string endpoint_id;
  std::vector<std::string> relay_urls;
  std::vector<std::string> direct_addresses;

  bool operator==(const HostAddress&) const = default;
};

std::expected<p2p::PeerAddress, TransportError> parse_host(std::string endpoint_id, std::vector<std::string> relay_urls,
                                                           std::vector<std::string> direct_addresses);

HostAddress host_address_of(const p2p::PeerAddress& address);
// The address of an endpoint that has no live p2p endpoint: its id and empty lists.
HostAddress host_address_of(const p2p::PublicKey& id);

}  // namespace tovanik::transport::endpoint
