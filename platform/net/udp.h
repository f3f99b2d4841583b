// The UDP calls of a datagram transport that the socket library in front of it does not make: sending
// many datagrams to one address in one call (segmentation offload, UDP_SEGMENT), receiving the datagrams
// that arrived together in one call (receive offload, UDP_GRO), and reading the ICMP errors the kernel
// queues for a socket (the error queue, IP_RECVERR / IPV6_RECVERR).
//
// `Udp` is the real thing: every member makes the system call on a descriptor the caller owns (opened,
// bound and closed elsewhere, e.g. by an asio socket). A test derives from it and overrides the calls it
// wants to fail (a device that refuses segmentation, a full send queue), passing the rest on
// (fault_injection.h). Addresses are in the POSIX `sockaddr` forms (IPv4 or IPv6), which every socket
// library hands over as they are.
//
// Every call is non-blocking (MSG_DONTWAIT) whatever the descriptor's mode; EINTR is retried inside.
// Errors are returned as negative errno values.
//
// Thread safety: `udp()` is stateless and may be used from any thread, also on one descriptor at once
// (the kernel orders the calls); a test's subclass must be as thread-safe as the code it is handed to.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace platform::net {

// What one receive returned.
struct Received {
  std::size_t size = 0;     // bytes placed
  std::size_t segment = 0;  // the size of each datagram in them but the last (which may be shorter);
                            // `size` when they are one datagram, at least 1
  socklen_t from_length = 0;  // bytes of the sender's address placed
};

// One datagram slot of a batched receive: the caller points `into` at its buffer; the call fills the
// rest.
struct ReceiveSlot {
  std::span<std::uint8_t> into;
  sockaddr_storage from{};
  Received got;
};

// One entry of a socket's error queue.
struct QueuedError {
  enum class Origin { local, icmp, other };  // icmp: an ICMP or ICMPv6 message from the network
  Origin origin = Origin::other;
  int error = 0;  // the errno value it stands for: ECONNREFUSED (port unreachable), EHOSTUNREACH, EMSGSIZE...
  sockaddr_storage to{};  // the destination of the datagram that failed
  socklen_t to_length = 0;
};

class Udp {
 public:
  virtual ~Udp() = default;

  // Queues ICMP errors of the socket's sends on its error queue (IP_RECVERR, or IPV6_RECVERR on an IPv6
  // socket), so a send to a closed port can be told from silence. 0, or a negative errno.
  virtual int enable_error_queue(int fd) noexcept;
  // Lets one receive return several datagrams of one sender that arrived together (UDP_GRO). 0, or a
  // negative errno (ENOPROTOOPT on a kernel without it: receives then return one datagram each).
  virtual int enable_receive_offload(int fd) noexcept;

  // Sends `bytes` to `to` as datagrams of `segment` bytes, the last one possibly shorter, in one call
  // (UDP_SEGMENT). The bytes sent (all of them), or a negative errno: -EAGAIN / -ENOBUFS when the send
  // queue is full (nothing sent); -ECONNREFUSED, -EHOSTUNREACH, -ENETUNREACH when an ICMP error queued
  // earlier failed this call (nothing sent; read the error queue and try again); -EIO, -EINVAL,
  // -EOPNOTSUPP, -ENOPROTOOPT when the kernel or the device does not segment (send one by one instead).
  // `segment` must be at least 1 and fit 16 bits.
  virtual long send_segments(int fd, const sockaddr* to, socklen_t to_length, std::span<const std::uint8_t> bytes,
                             std::size_t segment) noexcept;

  // One receive into `into`: the sender's address goes to `from` (up to `from_capacity` bytes), the sizes
  // to `out`. The byte count, or a negative errno (-EAGAIN when nothing is there; -ECONNREFUSED and the
  // like when an error is pending: read the error queue). A datagram longer than `into` is cut.
  virtual long receive(int fd, std::span<std::uint8_t> into, sockaddr* from, socklen_t from_capacity,
                       Received& out) noexcept;

  // Receives into several slots in one call (recvmmsg): what one `receive` per slot would place, for as
  // many slots as there were datagrams (or offloaded runs of them) waiting. The number of slots filled (at
  // least 1), or a negative errno as `receive` returns it when the first slot got nothing. At most 64
  // slots are used.
  virtual long receive_many(int fd, std::span<ReceiveSlot> slots) noexcept;

  // Takes the oldest entry off the socket's error queue: 1 with `out` filled, 0 when the queue is empty,
  // or a negative errno.
  virtual int read_error(int fd, QueuedError& out) noexcept;
};

// The process's real UDP calls.
Udp& udp() noexcept;

}  // namespace platform::net
