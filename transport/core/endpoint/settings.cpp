/*
 * Checks the host's configuration and turns it into p2p endpoint builders. Settings::parse runs
 * once over the raw input and uses parse_relays for the texts; builder then derives the relay mode
 * and stream limits from the stored values on each call.
 */
#include "transport/core/endpoint/settings.h"

#include "transport/core/crypto/secret.h"

namespace tovanik::transport::endpoint {

std::expected<Settings, TransportError> Settings::parse(EndpointConfig config) {
  // Wipes this call's copy of the key bytes on every way out, early errors included. On success
  // the wipe comes after the returned Settings is built.
  struct WipeOnExit {
    std::vector<std::uint8_t>& bytes;
    ~WipeOnExit() { crypto::wipe(bytes.data(), bytes.size()); }
  } wipe{config.secret_key};
  if (config.secret_key.size() != p2p::SecretKey::kSize) return std::unexpected(TransportError::secret_key());
  auto relays = parse_relays(std::move(config.relay_urls));
  if (!relays) return std::unexpected(relays.error());
  // `key` is dereferenced without a test, so the size check must stay ahead of this line.
  auto key = p2p::SecretKey::from_bytes(config.secret_key);
  // Positional, in field order; first_stream is left out and keeps its default of 10 s.
  return Settings{std::move(*key), std::move(*relays), std::chrono::milliseconds(10'000), config.port,
                  config.relay_only};
}

std::expected<RelayList, TransportError> parse_relays(std::vector<std::string> texts) {
  RelayList out;
  out.reserve(texts.size());
  for (auto& text : texts) {
    auto url = p2p::RelayUrl::parse(text);
    if (!url) return std::unexpected(TransportError::relay_url(std::move(text), url.error().message));
    // The text is moved only after parse has read it.
    out.emplace_back(std::move(text), std::move(*url));
  }
  return out;
}

p2p::RelayMode Settings::relay_mode() const {
  if (relays.empty()) return p2p::RelayMode::disabled();
  p2p::RelayMap map;
  // emplace keeps the existing entry when a URL repeats.
  for (const auto& [text, url] : relays) map.emplace(url, p2p::RelayConfig{});
  return p2p::RelayMode::custom(std::move(map));
}

std::expected<p2p::EndpointBuilder, TransportError> Settings::builder(bool with_port, std::uint16_t port_number) const {
  p2p::TransportConfig transport;
  transport.max_concurrent_bidi_streams = kMaxBidiStreams;
  transport.max_concurrent_uni_streams = kMaxUniStreams;

  auto builder = p2p::EndpointBuilder::empty();
  builder.preset_minimal();
  // The p2p layer asks no lookup service for peer addresses: peers are dialled at the addresses given.
  builder.relay_mode(relay_mode());
  builder.secret_key(secret_key);
  builder.transport_config(transport);
  if (relay_only) builder.clear_ip_transports();
  // The argument decides the port, not the `port` field.
  if (with_port) {
    auto bound = builder.bind_addr_v4(p2p::SocketAddress(asio::ip::address_v4::any(), port_number));
    if (!bound) return std::unexpected(TransportError::bind(bound.error().message));
  }
  return builder;
}

}  // namespace tovanik::transport::endpoint
