// Two p2p endpoints in one process over 127.0.0.1: bulk data both ways on one stream (also when the
// socket refuses segmented sends), the size of its packets, the handshakes that must fail (another key than the dialled one,
// another ALPN, no client certificate), and the dials that fail (a port nobody listens on, no path, a
// closed endpoint) with their kinds.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include <thread>

#include "platform/net/fault_injection.h"
#include "transport/core/crypto/sha256.h"
#include "transport/core/p2p/endpoint.h"
#include "transport/core/p2p/quic_connection.h"
#include "transport/core/p2p/tests/stream_io.h"
#include "transport/core/p2p/tests/test_runtime.h"

namespace p2p = tovanik::transport::p2p;
using namespace asio::experimental::awaitable_operators;
using namespace tovanik::transport::p2p::testing;

namespace {

std::shared_ptr<p2p::Endpoint> bind(Runtime& rt, p2p::EndpointOptions options = {}) {
  options.transport.max_concurrent_bidi_streams = 32;
  options.transport.max_concurrent_uni_streams = 0;
  auto bound = rt.run(p2p::Endpoint::bind(rt.executor(), std::move(options)));
  EXPECT_TRUE(bound.has_value()) << (bound ? "" : bound.error().message);
  return bound ? *bound : nullptr;
}

p2p::PeerAddress loopback_address(const p2p::Endpoint& endpoint) {
  return {endpoint.id(), {}, {p2p::SocketAddress(asio::ip::address_v4::loopback(), endpoint.bound_sockets().at(0).port())}};
}

// Sends `size` bytes each way on one stream between `a` and `b` over their direct path; "" when both
// sides got the other's bytes intact.
std::pair<std::string, std::string> each_way(Runtime& rt, const std::shared_ptr<p2p::Endpoint>& a,
                                             const std::shared_ptr<p2p::Endpoint>& b, std::size_t size) {
  b->set_alpns({"test/1"});
  const auto up = pattern(size, 1);
  const auto down = pattern(size, 2);

  auto client = [&]() -> asio::awaitable<std::string> {
    auto conn = co_await a->connect(loopback_address(*b), "test/1");
    if (!conn) co_return "connect: " + conn.error().message;
    auto stream = co_await conn->open_bi();
    if (!stream) co_return "open: " + stream.error().message();
    std::vector<std::uint8_t> got;
    auto [sent, read] = co_await (send_all(stream->send, up) && read_all(stream->recv, got));
    if (!sent.empty()) co_return "client send: " + sent;
    if (!read.empty()) co_return "client read: " + read;
    if (tovanik::transport::crypto::sha256(got) != tovanik::transport::crypto::sha256(down)) co_return "client: digest differs";
    if (conn->route() != p2p::Route::Direct) co_return "client: route is not direct";
    co_return std::string();
  };
  auto server = [&]() -> asio::awaitable<std::string> {
    auto conn = co_await b->accept();
    if (!conn) co_return "accept: nothing";
    if (conn->remote_id() != a->id()) co_return "server: wrong remote id";
    if (conn->alpn() != "test/1") co_return "server: wrong ALPN";
    auto stream = co_await conn->accept_bi();
    if (!stream) co_return "accept_bi: " + stream.error().message();
    std::vector<std::uint8_t> got;
    auto [read, sent] = co_await (read_all(stream->recv, got) && send_all(stream->send, down));
    if (!sent.empty()) co_return "server send: " + sent;
    if (!read.empty()) co_return "server read: " + read;
    if (tovanik::transport::crypto::sha256(got) != tovanik::transport::crypto::sha256(up)) co_return "server: digest differs";
    co_return std::string();
  };
  // The transfer takes seconds on an idle machine and its CPU share shrinks with the load: a generous
  // bound, well inside the test's own timeout, that still ends a hang.
  auto results = rt.run(
      [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
        auto [c, s] = co_await (client() && server());
        co_return std::make_pair(c, s);
      }(),
      std::chrono::seconds(180));
  return results;
}

void close_both(Runtime& rt, const std::shared_ptr<p2p::Endpoint>& a, const std::shared_ptr<p2p::Endpoint>& b) {
  rt.run([&]() -> asio::awaitable<bool> {
    co_await a->close();
    co_await b->close();
    co_return true;
  }());
}

TEST(Loopback, SixtyFourMiBEachWayOnOneStream) {
  Runtime rt(2);
  auto a = bind(rt);
  auto b = bind(rt);
  ASSERT_TRUE(a && b);
  const std::size_t size = std::getenv("P2P_TEST_BYTES") ? std::strtoull(std::getenv("P2P_TEST_BYTES"), nullptr, 10)
                                                          : std::size_t{64} << 20;
  const auto results = each_way(rt, a, b, size);
  EXPECT_EQ(results.first, "");
  EXPECT_EQ(results.second, "");
  close_both(rt, a, b);
}

TEST(Loopback, RefusedSegmentationFallsBackToOneDatagramAtATime) {
  // A device without segmentation offload fails the first segmented send: from then on every datagram
  // goes out on its own, and nothing of the batch that failed is lost for good.
  Runtime rt(2);
  platform::net::FaultInjectingUdp a_udp, b_udp;
  a_udp.fail_send_segments(EIO);
  b_udp.fail_send_segments(EIO);
  p2p::EndpointOptions a_options, b_options;
  a_options.test_udp = &a_udp;
  b_options.test_udp = &b_udp;
  auto a = bind(rt, std::move(a_options));
  auto b = bind(rt, std::move(b_options));
  ASSERT_TRUE(a && b);
  const auto results = each_way(rt, a, b, std::size_t{4} << 20);
  EXPECT_EQ(results.first, "");
  EXPECT_EQ(results.second, "");
  // Tried once at most (a side batches only once its direct path answered a probe), refused, not again.
  EXPECT_GE(a_udp.send_segments_calls() + b_udp.send_segments_calls(), 1u);
  EXPECT_LE(a_udp.send_segments_calls(), 1u);
  EXPECT_LE(b_udp.send_segments_calls(), 1u);
  close_both(rt, a, b);
}

TEST(Loopback, PacketsGrowToWhatTheLoopbackCarries) {
  // Past the handshake both sides send datagrams far above QUIC's floor (the loopback device carries
  // 64 KiB), batched, within the cap; the accepting side too, before its own probe found the direct path.
  Runtime rt(2);
  platform::net::FaultInjectingUdp a_udp, b_udp;
  p2p::EndpointOptions a_options, b_options;
  a_options.test_udp = &a_udp;
  b_options.test_udp = &b_udp;
  a_options.heartbeat_interval = b_options.heartbeat_interval = std::chrono::seconds(60);
  auto a = bind(rt, std::move(a_options));
  auto b = bind(rt, std::move(b_options));
  ASSERT_TRUE(a && b);
  const auto results = each_way(rt, a, b, std::size_t{4} << 20);
  EXPECT_EQ(results.first, "");
  EXPECT_EQ(results.second, "");
  for (const auto* udp : {&a_udp, &b_udp}) {
    EXPECT_GT(udp->largest_segment(), 4 * p2p::kMinDatagram);
    EXPECT_LE(udp->largest_segment(), p2p::kMaxDatagram);
  }
  close_both(rt, a, b);
}

TEST(Loopback, DialsThatFailSayWhy) {
  Runtime rt(2);
  auto a = bind(rt);
  auto b = bind(rt);
  ASSERT_TRUE(a && b);
  const auto gone = loopback_address(*b);
  rt.run(b->close());
  // The port's ICMP answer ends the dial long before the handshake would time out (10 s).
  const auto began = std::chrono::steady_clock::now();
  auto conn = rt.run(a->connect(gone, "test/1"));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().kind, p2p::P2pError::Kind::Unreachable) << conn.error().message;
  EXPECT_EQ(conn.error().message, "the peer is not reachable at its direct addresses");

  // No address and no relay: nothing to try. A closed endpoint dials nobody.
  auto nowhere = rt.run(a->connect(p2p::PeerAddress{b->id(), {}, {}}, "test/1"));
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_EQ(nowhere.error(), (p2p::P2pError{p2p::P2pError::Kind::Unreachable, "no path to the peer"}));
  rt.run(a->close());
  auto after_close = rt.run(a->connect(gone, "test/1"));
  ASSERT_FALSE(after_close.has_value());
  EXPECT_EQ(after_close.error(), (p2p::P2pError{p2p::P2pError::Kind::Closed, "the endpoint is closed"}));
}

TEST(Loopback, HandshakesThatMustFail) {
  Runtime rt(2);
  auto b = bind(rt);
  auto a = bind(rt);
  p2p::EndpointOptions no_cert;
  no_cert.test_omit_client_certificate = true;
  auto bare = bind(rt, std::move(no_cert));
  ASSERT_TRUE(a && b && bare);
  b->set_alpns({"test/1"});
  auto other = p2p::SecretKey::generate().public_key();

  struct Case {
    const char* name;
    std::shared_ptr<p2p::Endpoint> from;
    p2p::PeerAddress to;
    std::string alpn;
  };
  auto wrong_key = loopback_address(*b);
  wrong_key.id = other;
  const std::vector<Case> cases = {
      {"another key than the dialled one", a, wrong_key, "test/1"},
      {"another ALPN", a, loopback_address(*b), "other/1"},
      {"no client certificate", bare, loopback_address(*b), "test/1"},
  };
  for (const auto& c : cases) {
    auto result = rt.run(c.from->connect(c.to, c.alpn));
    if (result) {
      // TLS 1.3 lets a client finish before the server checked its certificate: the server must then
      // close the connection with a handshake failure.
      auto closed = rt.run(result->closed());
      EXPECT_EQ(closed.kind, p2p::ConnectionError::Kind::TransportError) << c.name << ": " << closed.message();
    }
  }
  // The good handshake still works afterwards, and nothing failed was queued for accept.
  auto ok = rt.run(a->connect(loopback_address(*b), "test/1"));
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  auto accepted = rt.run(b->accept());
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->remote_id(), a->id());
}

}  // namespace
