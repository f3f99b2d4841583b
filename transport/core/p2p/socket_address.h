// Socket address texts: "a.b.c.d:port" and "[v6]:port", nothing else (no host names, no missing
// port). Used for direct addresses of peers and for forward targets. Pure functions, thread-safe.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <asio/ip/udp.hpp>

#include "transport/core/p2p/p2p_error.h"

namespace tovanik::transport::p2p {

using SocketAddress = asio::ip::udp::endpoint;

// A refusal is of kind SocketAddress; its text says what is wrong.
std::expected<SocketAddress, P2pError> parse_socket_address(std::string_view text);

// The same forms parse_socket_address reads ("[v6]:port" for IPv6).
std::string format_socket_address(const SocketAddress& address);

}  // namespace tovanik::transport::p2p
