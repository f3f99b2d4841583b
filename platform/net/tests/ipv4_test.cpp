/*
 * Checks address decoding on a hand-built socket address, and the interface list and port probe
 * against the running kernel. The probe is tried twice on one port, first while a socket holds it
 * and then after that socket closes.
 */
#include "platform/net/ipv4.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace platform::net {
namespace {

TEST(Ipv4, SocketAddressesReadAsValues) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(4433);
  v4.sin_addr.s_addr = htonl(0x7f000102);  // 127.0.1.2
  sockaddr_storage storage{};
  std::memcpy(&storage, &v4, sizeof v4);
  const auto got = ipv4_of(storage, sizeof v4);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->address, (std::array<std::uint8_t, 4>{127, 0, 1, 2}));
  EXPECT_EQ(got->port, 4433);
  // One byte short of a sockaddr_in is refused even though the family is right.
  EXPECT_FALSE(ipv4_of(storage, sizeof v4 - 1).has_value());
  storage.ss_family = AF_INET6;
  // The length is ample here, so the refusal comes from the family alone.
  EXPECT_FALSE(ipv4_of(storage, sizeof(sockaddr_in6)).has_value());
}

TEST(Ipv4, LoopbackIsAnUpInterface) {
  const auto addresses = up_interface_ipv4_addresses();
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), std::array<std::uint8_t, 4>{127, 0, 0, 1}), addresses.end());
}

TEST(Ipv4, PortInUseUntilItsSocketCloses) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_ANY);
  // The port is still 0, so the kernel picks a free one and getsockname tells which.
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  socklen_t length = sizeof at;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length), 0);
  const std::uint16_t port = ntohs(at.sin_port);
  EXPECT_EQ(udp_ipv4_port_free(port), false);
  ::close(fd);
  EXPECT_EQ(udp_ipv4_port_free(port), true);
}

}  // namespace
}  // namespace platform::net
