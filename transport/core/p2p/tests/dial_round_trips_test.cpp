// How many round trips a dial takes until the first stream byte comes back.
// - Two QuicConnections over a simulated path with a fixed one-way delay, in virtual time: every flight
//   must leave as soon as the one it answers arrived, so the client is established after one round trip
//   and has its byte echoed after two, whatever the delay (no timer may hold a flight back).
// - Two endpoints over 127.0.0.1 through a UDP relay of this test that delays every datagram by 20 ms
//   each way: the dial completes and the first byte arrives within three round trips plus a slack for
//   a loaded machine.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "transport/core/p2p/endpoint.h"
#include "transport/core/p2p/quic_connection.h"
#include "transport/core/p2p/tests/test_runtime.h"
#include "transport/core/p2p/tests/virtual_path.h"

namespace p2p = tovanik::transport::p2p;
using namespace tovanik::transport::p2p::testing;

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr p2p::Timestamp kMillisecond = 1'000'000;

struct DialTimes {
  std::string error;
  p2p::Timestamp established = 0;  // since the client's first datagram
  p2p::Timestamp first_byte = 0;
};

// A client dials a server over a path of `one_way` delay; the client opens a stream and sends one byte
// as soon as it is established, the server echoes it as soon as it reads it. Each side writes right
// after it received (as the endpoint does) and again after its application acted; timers run when due.
DialTimes dial_in_virtual_time(p2p::Timestamp one_way) {
  const p2p::Timestamp start = 1000 * 1000 * kMillisecond;
  VirtualPath v(start, one_way);
  if (!v.error.empty()) return {v.error};
  p2p::Timestamp& now = v.now;
  std::unique_ptr<p2p::QuicConnection>& client = v.client;
  std::unique_ptr<p2p::QuicConnection>& server = v.server;
  DialTimes times;
  std::optional<std::int64_t> client_stream;
  std::optional<std::int64_t> server_stream;
  bool echoed = false;
  // What the applications do whenever anything happened.
  auto act = [&] {
    if (!client_stream && client->established()) {
      if (times.established == 0) times.established = now - start;
      if (auto id = client->open_bidi()) {
        client_stream = *id;
        const std::uint8_t byte = 42;
        client->stream_send(*id, std::span(&byte, 1));
        client->flush(now);
      }
    }
    if (server && !server_stream) server_stream = server->accept_bidi();
    if (server && server_stream && !echoed) {
      std::uint8_t byte = 0;
      if (server->stream_read(*server_stream, std::span(&byte, 1)).bytes == 1) {
        echoed = true;
        server->stream_send(*server_stream, std::span<const std::uint8_t>(&byte, 1));
        server->flush(now);
      }
    }
    if (client_stream) {
      std::uint8_t byte = 0;
      if (client->stream_read(*client_stream, std::span(&byte, 1)).bytes == 1 && byte == 42) {
        times.first_byte = now - start;
      }
    }
    v.post();
  };
  while (times.first_byte == 0) {
    const p2p::Timestamp next = v.next();
    if (next == UINT64_MAX || (next > start && next - start > 60'000 * kMillisecond)) {
      times.error = "stalled at " + std::to_string(static_cast<double>(now - start) / kMillisecond) + " ms";
      return times;
    }
    if (!v.step_due()) return {v.error};
    if (client->state() == p2p::QuicConnection::State::Closed || client->close_error()) {
      times.error = "client closed: " + (client->close_error() ? client->close_error()->reason : std::string());
      return times;
    }
    act();
  }
  return times;
}

TEST(DialRoundTrips, NoFlightWaitsForATimer) {
  // Short paths are where a held flight shows: its wait does not shrink with the path's delay.
  for (const double one_way_ms : {0.05, 1.0, 5.0, 20.0, 150.0}) {
    const auto one_way = static_cast<p2p::Timestamp>(one_way_ms * kMillisecond);
    const auto times = dial_in_virtual_time(one_way);
    ASSERT_EQ(times.error, "") << one_way_ms << " ms each way";
    const double rtt = 2.0 * static_cast<double>(one_way);
    EXPECT_EQ(times.established, 2 * one_way) << one_way_ms << " ms each way: established after "
                                              << static_cast<double>(times.established) / rtt << " RTT";
    EXPECT_EQ(times.first_byte, 4 * one_way) << one_way_ms << " ms each way: first byte after "
                                             << static_cast<double>(times.first_byte) / rtt << " RTT";
  }
}

// Forwards datagrams between a client and a server, each after `delay`: the client sends to `front()`,
// the server sees them come from another socket. Runs on the executor it was made with until `stop`.
class DelayingRelay {
 public:
  DelayingRelay(asio::any_io_executor executor, asio::ip::udp::endpoint server, std::chrono::milliseconds delay)
      : state_(std::make_shared<State>(executor, server, delay)) {
    asio::co_spawn(executor, forward(state_, true), asio::detached);
    asio::co_spawn(executor, forward(state_, false), asio::detached);
  }
  asio::ip::udp::endpoint front() const { return state_->front.local_endpoint(); }
  // Closes the sockets on the executor; datagrams still delayed are dropped.
  asio::awaitable<bool> stop() {
    std::error_code ignored;
    state_->front.close(ignored);
    state_->back.close(ignored);
    co_return true;
  }

 private:
  struct State {
    State(asio::any_io_executor executor, asio::ip::udp::endpoint to_server, std::chrono::milliseconds d)
        : front(executor, {asio::ip::address_v4::loopback(), 0}),
          back(executor, {asio::ip::address_v4::loopback(), 0}),
          server(to_server),
          delay(d) {}
    asio::ip::udp::socket front;
    asio::ip::udp::socket back;
    asio::ip::udp::endpoint server;
    asio::ip::udp::endpoint client;
    std::chrono::milliseconds delay;
  };

  static asio::awaitable<void> forward(std::shared_ptr<State> state, bool to_server) {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::udp::socket& from = to_server ? state->front : state->back;
    for (;;) {
      auto datagram = std::make_shared<Bytes>(65536);
      asio::ip::udp::endpoint sender;
      std::error_code ec;
      const std::size_t n = co_await from.async_receive_from(asio::buffer(*datagram), sender,
                                                             asio::redirect_error(asio::use_awaitable, ec));
      if (!from.is_open()) co_return;
      if (ec) continue;
      datagram->resize(n);
      if (to_server) state->client = sender;
      auto timer = std::make_shared<asio::steady_timer>(executor, state->delay);
      timer->async_wait([timer, datagram, state, to_server](std::error_code) {
        asio::ip::udp::socket& to = to_server ? state->back : state->front;
        std::error_code ignored;
        if (to.is_open()) to.send_to(asio::buffer(*datagram), to_server ? state->server : state->client, 0, ignored);
      });
    }
  }

  std::shared_ptr<State> state_;
};

TEST(DialRoundTrips, TwentyMillisecondsEachWayThroughARelay) {
  // One io thread: the relay's sockets and timers share it with both endpoints.
  Runtime rt(1);
  auto bind = [&] {
    p2p::EndpointOptions options;
    options.transport.max_concurrent_bidi_streams = 4;
    options.transport.max_concurrent_uni_streams = 0;
    options.bind_v4 = p2p::SocketAddress(asio::ip::address_v4::loopback(), 0);
    auto bound = rt.run(p2p::Endpoint::bind(rt.executor(), std::move(options)));
    EXPECT_TRUE(bound.has_value()) << (bound ? "" : bound.error().message);
    return bound ? *bound : nullptr;
  };
  auto a = bind();
  auto b = bind();
  ASSERT_TRUE(a && b);
  b->set_alpns({"test/1"});
  constexpr auto kOneWay = std::chrono::milliseconds(20);
  constexpr auto kRtt = 2 * kOneWay;
  const auto server_at = b->bound_sockets().at(0);
  DelayingRelay relay(rt.executor(), asio::ip::udp::endpoint(server_at.address(), server_at.port()), kOneWay);
  const p2p::PeerAddress to{b->id(), {}, {p2p::SocketAddress(relay.front().address(), relay.front().port())}};

  struct Result {
    std::string error;
    std::chrono::steady_clock::duration established{};
    std::chrono::steady_clock::duration first_byte{};
  };
  auto echo = [&]() -> asio::awaitable<void> {
    auto conn = co_await b->accept();
    if (!conn) co_return;
    auto s = co_await conn->accept_bi();
    if (!s) co_return;
    std::uint8_t byte = 0;
    auto n = co_await s->recv.read_some(std::span(&byte, 1));
    if (n && *n == 1) co_await s->send.write_all(std::span<const std::uint8_t>(&byte, 1));
    co_await conn->closed();
  };
  asio::co_spawn(rt.executor(), echo(), asio::detached);
  const auto result = rt.run([&]() -> asio::awaitable<Result> {
    Result r;
    const auto began = std::chrono::steady_clock::now();
    auto conn = co_await a->connect(to, "test/1");
    if (!conn) co_return Result{"connect: " + conn.error().message};
    r.established = std::chrono::steady_clock::now() - began;
    auto s = co_await conn->open_bi();
    if (!s) co_return Result{"open: " + s.error().message()};
    std::uint8_t byte = 42;
    if (!co_await s->send.write_all(std::span<const std::uint8_t>(&byte, 1))) co_return Result{"write failed"};
    auto n = co_await s->recv.read_some(std::span(&byte, 1));
    if (!n || *n != 1 || byte != 42) co_return Result{"no echo"};
    r.first_byte = std::chrono::steady_clock::now() - began;
    conn->close(0, "done");
    co_return r;
  }());
  ASSERT_EQ(result.error, "");
  // Two round trips when nothing waits; the bound allows a third and 100 ms for the handshake's work
  // on a loaded (or sanitized) machine.
  constexpr auto kSlack = std::chrono::milliseconds(100);
  auto ms = [](std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  EXPECT_GE(result.established, kRtt) << ms(result.established) << " ms";
  EXPECT_LT(result.established, 2 * kRtt + kSlack) << ms(result.established) << " ms";
  EXPECT_GE(result.first_byte, 2 * kRtt) << ms(result.first_byte) << " ms";
  EXPECT_LT(result.first_byte, 3 * kRtt + kSlack) << ms(result.first_byte) << " ms";
  rt.run(relay.stop());
  rt.run([&]() -> asio::awaitable<bool> {
    co_await a->close();
    co_await b->close();
    co_return true;
  }());
}

}  // namespace
