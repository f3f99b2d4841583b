/*
 * Builds message headers for segmented sends, single and batched receives and error queue reads,
 * then unpacks what the kernel answers. Segment sizes and error details travel beside the data as
 * control messages, so these calls lend the kernel a stack buffer for them. Both kinds of receive
 * use the same decoder, which keeps their results alike. Interrupted message calls are repeated,
 * and other failures become negative errno values.
 */
#include "platform/net/udp.h"

#include <errno.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cstring>

namespace platform::net {
namespace {

int set_flag(int fd, int level, int name) noexcept {
  const int on = 1;
  return ::setsockopt(fd, level, name, &on, sizeof on) == 0 ? 0 : -errno;
}

// Reads errno, so it must run straight after the call whose result it is given.
long result(ssize_t n) noexcept { return n >= 0 ? static_cast<long>(n) : -errno; }

// Leaves errno as the last recvmsg set it, for the caller to read at once.
ssize_t recvmsg_retrying(int fd, msghdr& msg, int flags) noexcept {
  for (;;) {
    const ssize_t n = ::recvmsg(fd, &msg, flags);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

int Udp::enable_error_queue(int fd) noexcept {
  int domain = 0;
  socklen_t len = sizeof domain;
  // The option differs by address family, so the socket is asked for its own.
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return -errno;
  if (domain == AF_INET6) return set_flag(fd, IPPROTO_IPV6, IPV6_RECVERR);
  return set_flag(fd, IPPROTO_IP, IP_RECVERR);
}

int Udp::enable_receive_offload(int fd) noexcept { return set_flag(fd, IPPROTO_UDP, UDP_GRO); }

long Udp::send_segments(int fd, const sockaddr* to, socklen_t to_length, std::span<const std::uint8_t> bytes,
                        std::size_t segment) noexcept {
  // The size is narrowed to 16 bits below; unchecked, 70000 would silently become 4464.
  if (segment == 0 || segment > 0xffff) return -EINVAL;
  // iovec has no const form; sendmsg only reads the bytes.
  iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to);
  msg.msg_namelen = to_length;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = IPPROTO_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const auto size = static_cast<std::uint16_t>(segment);
  std::memcpy(CMSG_DATA(cm), &size, sizeof size);
  for (;;) {
    const ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT);
    if (n >= 0 || errno != EINTR) return result(n);
  }
}

namespace {

// Size, sender length and GRO segment size of one received datagram (or coalesced run of them).
void describe_received(msghdr& msg, std::size_t size, Received& out) noexcept {
  out.size = size;
  // Assumes a single datagram until a UDP_GRO message says otherwise: 5100 bytes with a reported
  // 1200 stand for five datagrams.
  out.segment = size;
  out.from_length = msg.msg_namelen;
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level != IPPROTO_UDP || cm->cmsg_type != UDP_GRO) continue;
    // The kernel reports this size as an int, although a send passes it as 16 bits.
    int segment = 0;
    std::memcpy(&segment, CMSG_DATA(cm), sizeof segment);
    if (segment > 0) out.segment = static_cast<std::size_t>(segment);
  }
  if (out.segment == 0) out.segment = 1;  // an empty datagram: a step that still moves on
}

}  // namespace

long Udp::receive(int fd, std::span<std::uint8_t> into, sockaddr* from, socklen_t from_capacity,
                  Received& out) noexcept {
  iovec iov{into.data(), into.size()};
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_name = from;
  // With no address buffer the capacity is forced to 0, whatever the caller passed.
  msg.msg_namelen = from ? from_capacity : 0;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = recvmsg_retrying(fd, msg, MSG_DONTWAIT);
  if (n < 0) return -errno;
  describe_received(msg, static_cast<std::size_t>(n), out);
  return static_cast<long>(n);
}

long Udp::receive_many(int fd, std::span<ReceiveSlot> slots) noexcept {
  constexpr std::size_t kMost = 64;
  // Slots past the 64th are left untouched, which bounds the arrays on the stack.
  const std::size_t count = std::min(slots.size(), kMost);
  if (count == 0) return -EINVAL;
  using Control = std::uint8_t[CMSG_SPACE(sizeof(int))];
  alignas(cmsghdr) Control control[kMost];
  iovec iov[kMost];
  mmsghdr msgs[kMost];
  for (std::size_t i = 0; i < count; ++i) {
    // The headers point into these arrays and the caller's slots, so all of them must stay in
    // place until the results are decoded.
    iov[i] = iovec{slots[i].into.data(), slots[i].into.size()};
    msgs[i] = mmsghdr{};
    msgs[i].msg_hdr.msg_name = &slots[i].from;
    // The kernel overwrites this length with the one it used, so it is set afresh for each batch,
    // even when slots are reused.
    msgs[i].msg_hdr.msg_namelen = sizeof slots[i].from;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = control[i];
    msgs[i].msg_hdr.msg_controllen = sizeof control[i];
  }
  int n = 0;
  for (;;) {
    n = ::recvmmsg(fd, msgs, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    if (n >= 0 || errno != EINTR) break;
  }
  if (n < 0) return -errno;
  // Only the first n slots are updated; later ones keep what an earlier batch left in got.
  for (int i = 0; i < n; ++i) {
    msghdr& msg = msgs[i].msg_hdr;
    Received& out = slots[static_cast<std::size_t>(i)].got;
    out = {};
    describe_received(msg, msgs[i].msg_len, out);
  }
  return n;
}

int Udp::read_error(int fd, QueuedError& out) noexcept {
  std::uint8_t control[512];
  std::uint8_t payload[64];  // the head of the datagram that failed: not looked at
  iovec iov{payload, sizeof payload};
  msghdr msg{};
  // Cleared before the call, because the kernel writes the destination straight into out.to.
  out = {};
  msg.msg_name = &out.to;
  msg.msg_namelen = sizeof out.to;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (recvmsg_retrying(fd, msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
    // An empty queue shows up as EAGAIN, which is a normal answer here.
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -errno;
  }
  out.to_length = msg.msg_namelen;
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
    const bool v4 = cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_RECVERR;
    const bool v6 = cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_RECVERR;
    if (!v4 && !v6) continue;
    sock_extended_err error{};
    // Copied out because control data need not be aligned for the structure.
    std::memcpy(&error, CMSG_DATA(cm), sizeof error);
    out.error = static_cast<int>(error.ee_errno);
    switch (error.ee_origin) {
      case SO_EE_ORIGIN_ICMP:
      case SO_EE_ORIGIN_ICMP6: out.origin = QueuedError::Origin::icmp; break;
      case SO_EE_ORIGIN_LOCAL: out.origin = QueuedError::Origin::local; break;
      default: out.origin = QueuedError::Origin::other; break;
    }
  }
  // An entry without a recognised control message still counts as taken, with origin other and
  // error 0.
  return 1;
}

Udp& udp() noexcept {
  // Built on the first call; the language makes that initialization thread-safe.
  static Udp real;
  return real;
}

}  // namespace platform::net
