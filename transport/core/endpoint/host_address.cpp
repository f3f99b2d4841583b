/*
 * Converts between the host's texts for a peer and the p2p layer's PeerAddress. Parsing collects
 * into sets, so duplicates fold and the order of the host's lists is lost. The way back writes
 * each value's own text form, so a round trip can change the spelling the host gave.
 */
#include "transport/core/endpoint/host_address.h"

namespace tovanik::transport::endpoint {

std::expected<p2p::PeerAddress, TransportError> parse_host(std::string endpoint_id, std::vector<std::string> relay_urls,
                                                           std::vector<std::string> direct_addresses) {
  auto id = p2p::PublicKey::parse(endpoint_id);
  if (!id) return std::unexpected(TransportError::host("endpoint id: " + id.error().message));
  // Starts from the id alone; with both lists empty this is already the result, since neither list
  // is required.
  p2p::PeerAddress address{*id, {}, {}};
  for (const auto& text : relay_urls) {
    auto url = p2p::RelayUrl::parse(text);
    if (!url) return std::unexpected(TransportError::host("relay URL " + text + ": " + url.error().message));
    address.relay_urls.insert(std::move(*url));
  }
  for (const auto& text : direct_addresses) {
    auto socket = p2p::parse_socket_address(text);
    if (!socket) return std::unexpected(TransportError::host("direct address " + text + ": " + socket.error().message));
    address.direct_addresses.insert(*socket);
  }
  return address;
}

HostAddress host_address_of(const p2p::PeerAddress& address) {
  HostAddress out{address.id.to_string(), {}, {}};
  for (const auto& url : address.relay_urls) out.relay_urls.push_back(url.text());
  for (const auto& socket : address.direct_addresses) out.direct_addresses.push_back(p2p::format_socket_address(socket));
  return out;
}

HostAddress host_address_of(const p2p::PublicKey& id) { return HostAddress{id.to_string(), {}, {}}; }

}  // namespace tovanik::transport::endpoint
