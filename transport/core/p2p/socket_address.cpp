#include "transport/core/p2p/socket_address.h"

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

namespace tovanik::transport::p2p {
namespace {

std::unexpected<P2pError> failure(std::string message) {
  return p2p_failure(P2pError::Kind::SocketAddress, std::move(message));
}

}  // namespace

namespace {

std::expected<unsigned short, P2pError> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return failure("invalid port");
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return failure("invalid port");
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return failure("invalid port");
  return static_cast<unsigned short>(value);
}

}  // namespace

std::expected<SocketAddress, P2pError> parse_socket_address(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return failure("expected [IPv6 address]:port");
    }
    const std::string host(text.substr(1, close - 1));
    // A zone ("%eth0") is no part of these texts.
    std::error_code ec;
    const auto address = host.find('%') == std::string::npos ? asio::ip::make_address_v6(host, ec) : asio::ip::address_v6();
    if (host.find('%') != std::string::npos || ec) return failure("invalid IPv6 address");
    auto port = parse_port(text.substr(close + 2));
    if (!port) return std::unexpected(port.error());
    return SocketAddress(address, *port);
  }
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return failure("expected address:port");
  const std::string host(text.substr(0, colon));
  if (host.find(':') != std::string::npos) return failure("an IPv6 address needs brackets");
  std::error_code ec;
  const auto address = asio::ip::make_address_v4(host, ec);
  if (ec) return failure("invalid IPv4 address");
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::unexpected(port.error());
  return SocketAddress(address, *port);
}

std::string format_socket_address(const SocketAddress& address) {
  const auto ip = address.address();
  std::string out;
  if (ip.is_v6()) {
    out.push_back('[');
    out += ip.to_string();
    out.push_back(']');
  } else {
    out = ip.to_string();
  }
  out.push_back(':');
  out += std::to_string(address.port());
  return out;
}

}  // namespace tovanik::transport::p2p
