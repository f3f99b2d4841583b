// Tunnels through the loopback proxy of endpoint B to host A's forward target (an echo server), all
// in one process over 127.0.0.1: CONNECT and raw tunnels, the request forms, half-closes, an
// unreachable host, and set_host.
#include "transport/core/proxy/tests/tunnel_fixture.h"

#include <thread>

#include "transport/core/proxy/connect_request.h"

namespace {

using tovanik::transport::testing::Client;
using tovanik::transport::testing::Tunnel;
namespace proxy = tovanik::transport::proxy;

TEST(Tunnel, ConnectRepliesThenCarriesTheBytesAfterTheHeaderFirst) {
  Tunnel t;
  Client c(t.proxy->port());
  ASSERT_TRUE(c.connected());
  c.send("CONNECT x:443 HTTP/1.1\r\nHost: x:443\r\n\r\nfirst bytes");
  auto reply = c.read(proxy::kEstablished.size() + 11);
  EXPECT_EQ(reply.bytes, std::string(proxy::kEstablished) + "first bytes");
  c.send(" and more");
  c.shut_write();
  auto rest = c.read();
  EXPECT_EQ(rest.bytes, " and more");
  EXPECT_EQ(rest.end, Client::End::Eof);
  EXPECT_EQ(t.b->route(t.a_id()), tovanik::transport::p2p::Route::Direct);
}

TEST(Tunnel, RequestFormsTable) {
  Tunnel t;
  const std::string bad(proxy::kBadRequest);
  const std::string bare_lf_long = "CONNECT x:1 HTTP/1.1\n" + std::string(8200, 'h') + "\n\n";
  struct Case {
    const char* name;
    std::string sent;
    bool end_after;          // the client ends its side after sending
    std::string expect;      // what comes back
    Client::End end;
  };
  const std::vector<Case> cases = {
      {"version too short", "CONNECT x:1 HTTP/2\r\n\r\n", false, bad, Client::End::Eof},
      {"two spaces", "CONNECT  x:1 HTTP/1.1\r\n\r\n", false, bad, Client::End::Eof},
      {"no version", "CONNECT x:1\r\n\r\n", false, bad, Client::End::Eof},
      {"fourth part", "CONNECT x:1 HTTP/1.1 y\r\n\r\n", false, bad, Client::End::Eof},
      {"bare LF past the limit", bare_lf_long, false, bad, Client::End::Eof},
      {"lower case is raw", "connect x:1 HTTP/1.1\r\n\r\n", true, "connect x:1 HTTP/1.1\r\n\r\n", Client::End::Eof},
      {"GET is raw", "GET / HTTP/1.1\r\n\r\n", true, "GET / HTTP/1.1\r\n\r\n", Client::End::Eof},
      {"bare LF ended early is raw", "CONNECT x:1 HTTP/1.1\nA: b\n\n", true, "CONNECT x:1 HTTP/1.1\nA: b\n\n",
       Client::End::Eof},
      {"four bytes then end is raw", "CONN", true, "CONN", Client::End::Eof},
      {"nothing at all", "", true, "", Client::End::Eof},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Client c(t.proxy->port());
    ASSERT_TRUE(c.connected());
    c.send(k.sent);
    if (k.end_after) c.shut_write();
    auto got = c.read();
    EXPECT_EQ(got.bytes, k.expect);
    EXPECT_EQ(got.end, k.end);
  }
}

TEST(Tunnel, HalfClosesKeepTheOtherDirection) {
  Tunnel t;
  Client c(t.proxy->port());
  c.send("CONNECT x:1 HTTP/1.1\r\n\r\n");
  ASSERT_EQ(c.read(proxy::kEstablished.size()).bytes, proxy::kEstablished);
  // The echo server answers each message while our side is still open, then ends after ours ends.
  c.send("ping");
  EXPECT_EQ(c.read(4).bytes, "ping");
  c.send("pong");
  c.shut_write();
  auto rest = c.read();
  EXPECT_EQ(rest.bytes, "pong");
  EXPECT_EQ(rest.end, Client::End::Eof);
}

TEST(Tunnel, BytesHeldByAFullClientSocketArriveInOrder) {
  // Nobody reads while the client sends: the echo comes back into a full socket, so the proxy's writes
  // to it are partial or refused, and go on once the client reads.
  Tunnel t;
  Client c(t.proxy->port());
  c.send("CONNECT x:1 HTTP/1.1\r\n\r\n");
  ASSERT_EQ(c.read(proxy::kEstablished.size()).bytes, proxy::kEstablished);
  std::string data(8u << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + i / 4099);
  const std::size_t taken = c.send_for(std::chrono::milliseconds(1500), data);
  ASSERT_GT(taken, 0u);
  const auto back = c.read(taken);
  ASSERT_EQ(back.bytes.size(), taken);
  EXPECT_TRUE(back.bytes == data.substr(0, taken)) << "the echo differs";
  // The rest, now read as it comes.
  std::thread rest([&] { c.send(std::string_view(data).substr(taken)); });
  const auto tail = c.read(data.size() - taken);
  rest.join();
  ASSERT_EQ(tail.bytes.size(), data.size() - taken);
  EXPECT_TRUE(tail.bytes == data.substr(taken)) << "the echo differs after the stall";
}

TEST(Tunnel, ConcurrentTunnelsShareOneDialAndWaitForStreamCredit) {
  Tunnel t;
  // 33 tunnels at once: one dial, one connection; the host allows 32 streams, so the 33rd waits.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 33; ++i) {
    clients.push_back(std::make_unique<Client>(t.proxy->port()));
    clients.back()->send("raw " + std::to_string(i));
  }
  std::size_t answered = 0;
  std::size_t waiting = 0;
  for (int i = 0; i < 33; ++i) {
    const std::string want = "raw " + std::to_string(i);
    auto got = clients[static_cast<std::size_t>(i)]->read(want.size(), std::chrono::milliseconds(i < 32 ? 15000 : 300));
    if (got.bytes == want) ++answered;
    if (got.bytes.empty() && got.end == Client::End::Timeout) ++waiting;
  }
  EXPECT_EQ(answered, 32u);
  EXPECT_EQ(waiting, 1u);
  // Ending the tunnels in turn gives the credit back; the one that waited is carried on the same connection.
  for (auto& c : clients) c->shut_write();
  std::size_t late = 0;
  for (int i = 0; i < 33; ++i) {
    auto got = clients[static_cast<std::size_t>(i)]->read();
    EXPECT_EQ(got.end, Client::End::Eof);
    late += got.bytes.empty() ? 0 : 1;
  }
  EXPECT_EQ(late, 1u);
  const auto admission = t.a->shared()->lock()->admission;
  std::lock_guard lock(admission->mutex);
  EXPECT_EQ(admission->admission.admitted().size(), 1u);
}

TEST(Tunnel, SetHostKeepsOneKey) {
  Tunnel t;
  auto address = t.a->address();
  auto other = t.b->address();
  auto refused = t.proxy->set_host(other);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid host address: a loopback port carries to one host");
  EXPECT_TRUE(t.proxy->set_host(address).has_value());
  address.direct_addresses.resize(1);
  EXPECT_TRUE(t.proxy->set_host(address).has_value());
  Client c(t.proxy->port());
  c.send("still there");
  EXPECT_EQ(c.read(11).bytes, "still there");
}

TEST(Tunnel, ClosingTheEndpointStopsEveryTunnel) {
  Tunnel t;
  Client c(t.proxy->port());
  c.send("open");
  ASSERT_EQ(c.read(4).bytes, "open");
  t.rt.run(t.b->close());
  EXPECT_EQ(c.read().end, Client::End::Reset);
  auto later = t.rt.run(t.b->proxy(t.a->address()));
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().message(), "the endpoint is closed");
}

}  // namespace

namespace {

TEST(Tunnel, GoneHostGets502OrAResetAtOnce) {
  Tunnel t;
  {
    Client warm(t.proxy->port());
    warm.send("warm");
    ASSERT_EQ(warm.read(4).bytes, "warm");
  }
  t.rt.run(t.a->close());
  // The host's close reaches B's cached connection; the next dials meet a closed port.
  ASSERT_TRUE(tovanik::transport::p2p::testing::eventually([&] { return !t.b->route(t.a_id()).has_value(); }));
  const auto began = std::chrono::steady_clock::now();
  Client connect(t.proxy->port());
  Client raw(t.proxy->port());
  connect.send("CONNECT x:1 HTTP/1.1\r\n\r\n");
  raw.send("GET / HTTP/1.1\r\n\r\n");
  auto got = connect.read(SIZE_MAX, std::chrono::seconds(30));
  EXPECT_EQ(got.bytes, proxy::kBadGateway);
  EXPECT_EQ(got.end, Client::End::Eof);
  auto raw_got = raw.read(SIZE_MAX, std::chrono::seconds(30));
  EXPECT_EQ(raw_got.bytes, "");
  EXPECT_EQ(raw_got.end, Client::End::Reset);
  // The ICMP errors end the dials at once, not at the 10 s handshake timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
}

}  // namespace

namespace {

asio::awaitable<void> wait_for(common::async::CancellationToken token) { co_await token.async_wait(asio::use_awaitable); }

asio::awaitable<bool> rebind_quietly(std::shared_ptr<tovanik::transport::endpoint::Endpoint> endpoint) {
  co_return (co_await endpoint->rebind()).has_value();
}

TEST(Tunnel, UnsettledPastTheHoldIsResetWithoutAReply) {
  Tunnel t;
  auto settings = t.b->shared()->settings();
  settings.hold = std::chrono::milliseconds(300);
  t.b->shared()->replace_settings(std::move(settings));
  // A rebind that waits before binding until the test lets it go: the endpoint stays unsettled.
  common::async::CancellationToken release;
  t.b->shared()->hooks.before_bind = [release](std::uint64_t) { return wait_for(release); };
  asio::co_spawn(t.rt.executor(), rebind_quietly(t.b), asio::detached);
  ASSERT_TRUE(tovanik::transport::p2p::testing::eventually([&] { return !t.b->shared()->phase().is_settled(); }));
  Client c(t.proxy->port());
  c.send("CONNECT x:1 HTTP/1.1\r\n\r\n");
  auto got = c.read();
  EXPECT_EQ(got.bytes, "");
  EXPECT_EQ(got.end, Client::End::Reset);
  release.cancel();
  ASSERT_TRUE(tovanik::transport::p2p::testing::eventually([&] { return t.b->shared()->phase().is_settled(); }));
  // Settled again: new tunnels are carried by the new generation.
  Client after(t.proxy->port());
  after.send("again");
  EXPECT_EQ(after.read(5).bytes, "again");
}

}  // namespace

namespace {

TEST(Tunnel, AStalledTargetStopsTheWriter) {
  tovanik::transport::p2p::testing::Runtime rt(4);
  tovanik::transport::testing::SinkServer sink(rt.executor());
  auto a = tovanik::transport::testing::bind_endpoint(rt, 1);
  auto b = tovanik::transport::testing::bind_endpoint(rt, 2);
  ASSERT_TRUE(a->forward(sink.address()).has_value());
  auto made = rt.run(b->proxy(a->address()));
  ASSERT_TRUE(made.has_value());
  {
    Client c((*made)->port());
    // Every buffer on the way is bounded (socket buffers, 8 KiB per pipe direction, the 1 MiB send cap
    // and the 4 MiB stream window), so the writer stalls far below what it offers.
    const std::size_t offered = 512u << 20;
    const std::size_t first = c.send_for(std::chrono::seconds(2), offered);
    const std::size_t later = c.send_for(std::chrono::milliseconds(500), offered);
    EXPECT_LT(first, std::size_t{96} << 20);
    EXPECT_LT(later, std::size_t{4} << 20);
  }
  (*made)->close();
  rt.run(b->close());
  rt.run(a->close());
}

}  // namespace
