/*
 * Turns kernel socket structures into plain address bytes, and tests a UDP port by binding it.
 * Both readers copy the structure into a local sockaddr_in and share one helper, which keeps the
 * bytes in network order while the port is converted to host order.
 */
#include "platform/net/ipv4.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

namespace platform::net {
namespace {

std::array<std::uint8_t, 4> bytes_of(const in_addr& address) {
  std::array<std::uint8_t, 4> out{};
  std::memcpy(out.data(), &address.s_addr, out.size());
  return out;
}

}  // namespace

std::optional<Ipv4SocketAddress> ipv4_of(const sockaddr_storage& address, socklen_t length) noexcept {
  if (address.ss_family != AF_INET || length < static_cast<socklen_t>(sizeof(sockaddr_in))) return std::nullopt;
  sockaddr_in v4{};
  std::memcpy(&v4, &address, sizeof v4);
  return Ipv4SocketAddress{bytes_of(v4.sin_addr), ntohs(v4.sin_port)};
}

std::vector<std::array<std::uint8_t, 4>> up_interface_ipv4_addresses() {
  std::vector<std::array<std::uint8_t, 4>> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // An interface without an address has a null ifa_addr, so that is tested before its family is
    // read.
    if (!it->ifa_addr || !(it->ifa_flags & IFF_UP) || it->ifa_addr->sa_family != AF_INET) continue;
    sockaddr_in v4{};
    std::memcpy(&v4, it->ifa_addr, sizeof v4);
    out.push_back(bytes_of(v4.sin_addr));
  }
  ::freeifaddrs(list);
  return out;
}

std::expected<bool, int> udp_ipv4_port_free(std::uint16_t port) noexcept {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  // Port 0 asks the kernel to pick a free port, so it does not test any particular one.
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_ANY);
  const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at);
  // Saved before the close, which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (rc == 0) return true;
  if (error == EADDRINUSE) return false;
  return std::unexpected(error);
}

}  // namespace platform::net
