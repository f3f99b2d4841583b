/*
 * Runs the UDP calls against real loopback sockets, over IPv4 and, where the host has it, IPv6.
 * Each test binds its own sockets to ports the kernel picks, sends known bytes, waits with poll
 * and compares sizes, contents and sender addresses. Where the kernel lacks an offload the test is
 * skipped, not failed. The last test covers the fault-injecting subclass, which must fail calls on
 * demand and count them.
 */
#include "platform/net/udp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/net/fault_injection.h"

namespace platform::net {
namespace {

// A bound UDP socket on the loopback address of one family, closed at the end of the scope.
struct Socket {
  int fd = -1;
  sockaddr_storage address{};
  socklen_t length = 0;

  // A failure in any step leaves fd at -1 and does not throw, so each test checks fd before using
  // the socket.
  explicit Socket(int family) {
    fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&address);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&address);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      length = sizeof *a;
    }
    // Binding with port 0 lets the kernel choose; getsockname then writes the chosen port into
    // address, which makes it usable both as a destination and for comparing senders.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Socket() {
    // close() sets fd to -1, so a socket closed early is not closed again here, when its number
    // may already belong to another descriptor.
    if (fd >= 0) ::close(fd);
  }
  // A copy would hold the same descriptor and close it a second time.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&address); }
  // Closes the socket and keeps its address: a port nobody listens on.
  void close() {
    ::close(fd);
    fd = -1;
  }
};

bool same_address(const sockaddr_storage& a, socklen_t a_len, const Socket& b) {
  // The comparison is byte by byte and includes padding, so the storages start out zeroed.
  return a_len == b.length && std::memcmp(&a, &b.address, b.length) == 0;
}

bool wait_for(int fd, short events) {
  pollfd p{fd, events, 0};
  // Gives up after five seconds, so a datagram that never comes fails the test instead of hanging
  // it. poll can report POLLERR unasked; the mask makes that count only when the caller waits for
  // it.
  return ::poll(&p, 1, 5000) == 1 && (p.revents & events) != 0;
}

std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  // i * 7 alone repeats every 256 bytes. The second term breaks that: byte 0 is 0, but byte 256 is
  // 1792 + 1, which is 1 modulo 256, so data shifted by 256 bytes does not match.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return bytes;
}

// Receives until `total` bytes came in and returns them split into the datagrams the receives reported.
std::vector<std::vector<std::uint8_t>> receive_datagrams(Udp& udp, const Socket& at, const Socket& from,
                                                         std::size_t total, std::size_t& receives) {
  std::vector<std::vector<std::uint8_t>> datagrams;
  std::vector<std::uint8_t> buf(65536);
  std::size_t got = 0;
  receives = 0;
  // A timeout also ends the loop; the caller then sees too few datagrams and its comparison fails.
  while (got < total && wait_for(at.fd, POLLIN)) {
    sockaddr_storage sender{};
    Received r;
    const long n = udp.receive(at.fd, buf, reinterpret_cast<sockaddr*>(&sender), sizeof sender, r);
    // Readiness is only a hint, so an empty receive goes back to waiting.
    if (n == -EAGAIN) continue;
    EXPECT_GT(n, 0);
    // EXPECT_GT records a failure but carries on, so the loop has to be left explicitly.
    if (n <= 0) break;
    EXPECT_EQ(r.size, static_cast<std::size_t>(n));
    EXPECT_TRUE(same_address(sender, r.from_length, from));
    ++receives;
    got += r.size;
    // Cuts a coalesced run back into datagrams: 5100 bytes with segment 1200 give four of 1200 and
    // one of 300. The step is at least 1 even for an empty datagram.
    for (std::size_t i = 0; i < r.size; i += r.segment) {
      datagrams.emplace_back(buf.begin() + i, buf.begin() + i + std::min(r.segment, r.size - i));
    }
  }
  return datagrams;
}

TEST(Udp, SegmentedSendArrivesAsItsDatagramsWithAndWithoutReceiveOffload) {
  struct Case {
    std::size_t bytes;
    std::size_t segment;
    bool receive_offload;
  };
  const Case cases[] = {
      {5100, 1200, true}, {5100, 1200, false},  // a shorter last datagram
      {3000, 1000, true}, {3000, 1000, false},  // whole datagrams only
      {700, 1000, true},                        // less than one segment: one datagram
  };
  for (const int family : {AF_INET, AF_INET6}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "family " << family << ", " << c.bytes << " bytes in " << c.segment
                                      << (c.receive_offload ? ", receive offload" : ""));
      Socket sender(family), receiver(family);
      if (family == AF_INET6 && (sender.fd < 0 || receiver.fd < 0)) continue;  // no IPv6 loopback here
      ASSERT_GE(sender.fd, 0);
      ASSERT_GE(receiver.fd, 0);
      // GTEST_SKIP returns from the whole test, so the remaining cases and families are not run
      // either.
      if (c.receive_offload && udp().enable_receive_offload(receiver.fd) != 0) GTEST_SKIP() << "no UDP_GRO";
      const auto bytes = pattern(c.bytes);
      const long sent = udp().send_segments(sender.fd, receiver.addr(), receiver.length, bytes, c.segment);
      if (sent == -EIO || sent == -EOPNOTSUPP || sent == -ENOPROTOOPT) GTEST_SKIP() << "no UDP_SEGMENT";
      ASSERT_EQ(sent, static_cast<long>(c.bytes));

      std::size_t receives = 0;
      const auto got = receive_datagrams(udp(), receiver, sender, c.bytes, receives);
      std::vector<std::vector<std::uint8_t>> want;
      // Splits the sent bytes independently of the code under test: 700 bytes with segment 1000
      // make one datagram of 700.
      for (std::size_t i = 0; i < bytes.size(); i += c.segment) {
        want.emplace_back(bytes.begin() + i, bytes.begin() + i + std::min(c.segment, bytes.size() - i));
      }
      EXPECT_EQ(got, want);
      // Without receive offload every datagram takes a receive of its own.
      if (!c.receive_offload) {
        EXPECT_EQ(receives, want.size());
      }
    }
  }
}

TEST(Udp, RefusesASegmentSizeTheKernelCannotCarry) {
  Socket sender(AF_INET), receiver(AF_INET);
  ASSERT_GE(sender.fd, 0);
  const auto bytes = pattern(100);
  EXPECT_EQ(udp().send_segments(sender.fd, receiver.addr(), receiver.length, bytes, 0), -EINVAL);
  // 70000 does not fit the 16 bits that carry the segment size; with 0 above, both sides of the
  // valid range are covered.
  EXPECT_EQ(udp().send_segments(sender.fd, receiver.addr(), receiver.length, bytes, 70000), -EINVAL);
}

TEST(Udp, ReceiveOnAnEmptySocketSaysSoWithoutBlocking) {
  Socket s(AF_INET);
  ASSERT_GE(s.fd, 0);
  std::vector<std::uint8_t> buf(100);
  Received r;
  EXPECT_EQ(udp().receive(s.fd, buf, nullptr, 0, r), -EAGAIN);
  QueuedError e;
  // An empty error queue is reported as 0, unlike an empty receive queue, which is -EAGAIN.
  EXPECT_EQ(udp().read_error(s.fd, e), 0);
  EXPECT_EQ(udp().read_error(-1, e), -EBADF);
}

// Datagrams from two senders of different sizes, queued before one batched receive: every slot names
// its sender and holds whole datagrams in order; a batch larger than what is queued stops early, and an
// empty queue says so.
TEST(Udp, ReceiveManyFillsOneSlotPerDatagramWithItsSender) {
  for (const bool offload : {false, true}) {
    SCOPED_TRACE(offload ? "receive offload" : "no offload");
    Socket a(AF_INET), b(AF_INET), receiver(AF_INET);
    ASSERT_GE(a.fd, 0);
    ASSERT_GE(b.fd, 0);
    ASSERT_GE(receiver.fd, 0);
    if (offload && udp().enable_receive_offload(receiver.fd) != 0) GTEST_SKIP() << "no UDP_GRO";
    const auto bytes = pattern(3000);
    struct Sent {
      const Socket* from;
      std::size_t at, size;
    };
    // Consecutive slices of the pattern, then an empty datagram. The senders alternate, so no two
    // neighbours share a source address and each datagram is expected in a slot of its own, even
    // with offload on.
    const std::vector<Sent> sent = {{&a, 0, 1000}, {&b, 1000, 17}, {&a, 1017, 1983}, {&b, 0, 0}};
    for (const auto& d : sent) {
      ASSERT_EQ(::sendto(d.from->fd, bytes.data() + d.at, d.size, 0, receiver.addr(), receiver.length),
                static_cast<ssize_t>(d.size));
    }
    ASSERT_TRUE(wait_for(receiver.fd, POLLIN));
    std::vector<std::uint8_t> storage(8 * 4096);
    std::vector<ReceiveSlot> slots(8);
    // Each slot gets a separate 4096-byte window, larger than the biggest datagram of 1983 bytes,
    // so nothing is cut.
    for (std::size_t i = 0; i < slots.size(); ++i) slots[i].into = std::span(storage).subspan(i * 4096, 4096);
    std::size_t next = 0;
    // One batch may return fewer than all four, so next counts on across batches.
    while (next < sent.size()) {
      const long n = udp().receive_many(receiver.fd, slots);
      ASSERT_GT(n, 0);
      // Checked before the inner loop, so that next cannot run past the end of sent.
      ASSERT_LE(static_cast<std::size_t>(n), sent.size() - next);
      for (long k = 0; k < n; ++k, ++next) {
        const auto& slot = slots[static_cast<std::size_t>(k)];
        const auto& want = sent[next];
        EXPECT_TRUE(same_address(slot.from, slot.got.from_length, *want.from)) << "datagram " << next;
        ASSERT_EQ(slot.got.size, want.size) << "datagram " << next;
        // The empty datagram reports size 0 but segment 1.
        EXPECT_EQ(slot.got.segment, std::max<std::size_t>(want.size, 1));
        EXPECT_TRUE(std::equal(slot.into.begin(), slot.into.begin() + static_cast<std::ptrdiff_t>(want.size),
                               bytes.begin() + static_cast<std::ptrdiff_t>(want.at)));
      }
    }
    EXPECT_EQ(udp().receive_many(receiver.fd, slots), -EAGAIN);
    EXPECT_EQ(udp().receive_many(receiver.fd, std::span<ReceiveSlot>()), -EINVAL);
  }
}

TEST(Udp, ErrorQueueNamesTheUnreachableDestination) {
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(testing::Message() << "family " << family);
    Socket sender(family), gone(family);
    if (family == AF_INET6 && (sender.fd < 0 || gone.fd < 0)) continue;
    ASSERT_GE(sender.fd, 0);
    ASSERT_GE(gone.fd, 0);
    // Closing frees the port while its address is kept, so the datagram below goes to a port with
    // no listener and the kernel answers with a port unreachable error.
    gone.close();
    // Must come before the send, since errors are queued only once the option is on.
    ASSERT_EQ(udp().enable_error_queue(sender.fd), 0);
    const auto bytes = pattern(10);
    ASSERT_EQ(::sendto(sender.fd, bytes.data(), bytes.size(), 0, gone.addr(), gone.length), 10);
    ASSERT_TRUE(wait_for(sender.fd, POLLERR));

    QueuedError e;
    ASSERT_EQ(udp().read_error(sender.fd, e), 1);
    EXPECT_EQ(e.origin, QueuedError::Origin::icmp);
    EXPECT_EQ(e.error, ECONNREFUSED);
    // The entry names where the failed datagram was going, not who reported the error.
    EXPECT_TRUE(same_address(e.to, e.to_length, gone));
    EXPECT_EQ(udp().read_error(sender.fd, e), 0);  // drained
  }
}

TEST(FaultInjectingUdp, FailsTheChosenNumberOfCallsThenPassesThem) {
  FaultInjectingUdp udp;
  Socket sender(AF_INET), receiver(AF_INET);
  ASSERT_GE(sender.fd, 0);
  ASSERT_GE(receiver.fd, 0);
  // Only the first call is to fail; the second must reach the kernel.
  udp.fail_send_segments(EIO, 1);
  const auto bytes = pattern(300);
  EXPECT_EQ(udp.send_segments(sender.fd, receiver.addr(), receiver.length, bytes, 100), -EIO);
  const long sent = udp.send_segments(sender.fd, receiver.addr(), receiver.length, bytes, 100);
  if (sent != -EIO) {
    EXPECT_EQ(sent, 300);  // the real call (-EIO only where the kernel cannot segment)
  }
  // The injected failure counts as a call too.
  EXPECT_EQ(udp.send_segments_calls(), 2u);

  udp.fail_receive(ENOMEM);
  std::vector<std::uint8_t> buf(100);
  Received r;
  EXPECT_EQ(udp.receive(receiver.fd, buf, nullptr, 0, r), -ENOMEM);
  EXPECT_EQ(udp.receive(receiver.fd, buf, nullptr, 0, r), -ENOMEM);
  ReceiveSlot slot;
  slot.into = buf;
  // The receive failure was set without a count and is expected to persist, covering the batched
  // call as well; all three calls are counted.
  EXPECT_EQ(udp.receive_many(receiver.fd, std::span(&slot, 1)), -ENOMEM);
  EXPECT_EQ(udp.receive_calls(), 3u);
}

}  // namespace
}  // namespace platform::net
