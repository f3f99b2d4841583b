/*
 * Reads and prints an IP address together with its port. An opening bracket selects the IPv6 form
 * and everything else is taken as IPv4; both branches hand the text after the separating colon to
 * parse_port. The first check that fails decides the error text.
 */
#include "transport/core/p2p/socket_address.h"

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

namespace tovanik::transport::p2p {
namespace {

// Port 0 is accepted. Five digits at most keep value at 99999 or less, so it cannot wrap before
// the range test; an empty text or a sign is refused.
std::expected<unsigned short, std::string> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::unexpected(std::string("invalid port"));
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid port"));
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::unexpected(std::string("invalid port"));
  return static_cast<unsigned short>(value);
}

}  // namespace

std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    // In "[::1]:80" the bracket is at 4, the colon at 5 and the port starts at 6. "[::1]" is
    // refused by the size test before text[5] is read.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::unexpected(std::string("expected [IPv6 address]:port"));
    }
    const std::string host(text.substr(1, close - 1));
    // A zone ("%eth0") is no part of these texts.
    std::error_code ec;
    const auto address = host.find('%') == std::string::npos ? asio::ip::make_address_v6(host, ec) : asio::ip::address_v6();
    if (host.find('%') != std::string::npos || ec) return std::unexpected(std::string("invalid IPv6 address"));
    auto port = parse_port(text.substr(close + 2));
    if (!port) return std::unexpected(port.error());
    return SocketAddress(address, *port);
  }
  // With the last colon as the separator, "::1:80" gives the host "::1", whose own colons lead to
  // the message about brackets instead of one about IPv4.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(std::string("expected address:port"));
  const std::string host(text.substr(0, colon));
  if (host.find(':') != std::string::npos) return std::unexpected(std::string("an IPv6 address needs brackets"));
  std::error_code ec;
  const auto address = asio::ip::make_address_v4(host, ec);
  if (ec) return std::unexpected(std::string("invalid IPv4 address"));
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::unexpected(port.error());
  return SocketAddress(address, *port);
}

std::string format_socket_address(const SocketAddress& address) {
  const auto ip = address.address();
  std::string out;
  if (ip.is_v6()) {
    // Brackets keep the colons of the address apart from the one before the port.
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
