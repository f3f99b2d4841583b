// IPv4 addresses as plain values, for callers that keep no kernel records: the address and port in a
// kernel socket address (as the UDP seam hands them over), the addresses of the interfaces that are up,
// and whether a UDP port can be bound.
//
// Failures are the errno (positive). Thread safety: stateless; any thread.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

namespace platform::net {

struct Ipv4SocketAddress {
  std::array<std::uint8_t, 4> address{};  // network order: 127.0.0.1 is {127, 0, 0, 1}
  std::uint16_t port = 0;                 // host order
};

// The IPv4 address and port in `address`; nothing when it holds another family or `length` is short.
std::optional<Ipv4SocketAddress> ipv4_of(const sockaddr_storage& address, socklen_t length) noexcept;

// The IPv4 addresses of the interfaces that are up, in the kernel's order (empty when they cannot be
// read).
std::vector<std::array<std::uint8_t, 4>> up_interface_ipv4_addresses();

// Whether a UDP socket could be bound to `port` on every IPv4 interface right now (it is bound and
// closed at once): false when the port is in use (EADDRINUSE), the errno of any other failure.
std::expected<bool, int> udp_ipv4_port_free(std::uint16_t port) noexcept;

}  // namespace platform::net
