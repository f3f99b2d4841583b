// When acknowledgements leave, seen in virtual time between two QuicConnections over a path of 20 µs each
// way (where RTT / 8, the library's own acknowledgement delay, is a few microseconds):
// - request and answer, each a while after the other side's arrived: every answer and every next request
//   carries the acknowledgement, so an exchange is two datagrams, not four;
// - a lone packet that nothing answers is still acknowledged, within a millisecond;
// - two packets of data are acknowledged at once.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "transport/core/p2p/quic_connection.h"

namespace p2p = tovanik::transport::p2p;

namespace {

using Datagram = std::vector<std::uint8_t>;
constexpr p2p::Timestamp kMicrosecond = 1000;
constexpr p2p::Timestamp kOneWay = 20 * kMicrosecond;

struct CountingSide : p2p::QuicConnection::Events {
  std::vector<Datagram> out;
  std::size_t sent = 0;
  p2p::Timestamp last_sent = 0;
  p2p::Timestamp* now = nullptr;
  void send_datagram(std::span<const std::uint8_t> datagram) override {
    out.emplace_back(datagram.begin(), datagram.end());
    ++sent;
    last_sent = *now;
  }
  void on_connection_id(std::span<const std::uint8_t>, bool) override {}
  void on_change() override {}
};

// Two established connections with a stream open between them, and the clock; `step` runs whatever is
// due next (a datagram's arrival, then a timer) and `run_until` everything up to a time. As the endpoint
// does, each side writes right after it received.
struct ExchangePair {
  p2p::Timestamp now = 1'000'000'000'000;
  CountingSide client_side, server_side;
  std::unique_ptr<p2p::QuicConnection> client, server;
  std::multimap<p2p::Timestamp, std::pair<bool, Datagram>> path;  // by arrival; true: to the server
  std::int64_t client_stream = -1, server_stream = -1;
  std::string error;

  ExchangePair() {
    client_side.now = server_side.now = &now;
    const auto client_key = p2p::SecretKey::generate();
    const auto server_key = p2p::SecretKey::generate();
    p2p::QuicConfig client_config{false, *p2p::TlsIdentity::create(client_key), server_key.public_key(), {"test/1"}, {}};
    server_config = p2p::QuicConfig{true, *p2p::TlsIdentity::create(server_key), std::nullopt, {"test/1"}, {}};
    auto made = p2p::QuicConnection::client(std::move(client_config), &client_side, now);
    if (!made) {
      error = made.error().message;
      return;
    }
    client = std::move(*made);
    client->flush(now);
    post();
    while (error.empty() && server_stream < 0) {
      if (!step()) error = "stalled in the handshake";
      if (client_stream < 0 && client->established()) {
        client_stream = client->open_bidi().value_or(-1);
        send(true, 1);
      }
      if (server && server_stream < 0) {
        if (auto id = server->accept_bidi()) {
          server_stream = *id;
          read(false);
        }
      }
    }
    // Past the handshake's last acknowledgements.
    run_until(now + 100 * kOneWay);
  }

  void post() {
    for (auto& d : client_side.out) path.emplace(now + kOneWay, std::make_pair(true, std::move(d)));
    for (auto& d : server_side.out) path.emplace(now + kOneWay, std::make_pair(false, std::move(d)));
    client_side.out.clear();
    server_side.out.clear();
  }

  p2p::Timestamp next() const {
    p2p::Timestamp t = client->expiry();
    if (server) t = std::min(t, server->expiry());
    if (!path.empty()) t = std::min(t, path.begin()->first);
    return t;
  }

  bool step() {
    const p2p::Timestamp t = next();
    if (t == UINT64_MAX) return false;
    now = std::max(now, t);
    if (!path.empty() && path.begin()->first <= now) {
      auto [to_server, datagram] = std::move(path.begin()->second);
      path.erase(path.begin());
      if (to_server && !server) {
        auto accepted = p2p::QuicConnection::server(server_config, &server_side, datagram, now);
        if (!accepted) {
          error = accepted.error().message;
          return false;
        }
        server = std::move(*accepted);
      }
      p2p::QuicConnection& to = to_server ? *server : *client;
      to.receive(datagram, now);
      to.flush(now);
    } else if (client->expiry() <= now) {
      client->on_expiry(now);
    } else {
      server->on_expiry(now);
    }
    post();
    return true;
  }

  void run_until(p2p::Timestamp until) {
    while (next() <= until) step();
    now = std::max(now, until);
  }

  void send(bool from_client, std::size_t bytes) {
    p2p::QuicConnection& c = from_client ? *client : *server;
    const Datagram data(bytes, 7);
    c.stream_send(from_client ? client_stream : server_stream, data);
    c.flush(now);
    post();
  }

  std::size_t read(bool by_client) {
    std::uint8_t buf[4096];
    return (by_client ? *client : *server).stream_read(by_client ? client_stream : server_stream, buf).bytes;
  }

  p2p::QuicConfig server_config;
};

TEST(AckRiding, AnAnswerCarriesTheAcknowledgement) {
  // Each side answers 30 µs after the other's message arrived: well past RTT / 8.
  ExchangePair p;
  ASSERT_EQ(p.error, "");
  constexpr p2p::Timestamp kThink = 30 * kMicrosecond;
  constexpr int kExchanges = 100;
  const std::size_t before = p.client_side.sent + p.server_side.sent;
  for (int i = 0; i < kExchanges; ++i) {
    p.send(true, 64);
    p.run_until(p.now + kOneWay);
    ASSERT_EQ(p.read(false), 64u) << "exchange " << i;
    p.run_until(p.now + kThink);
    p.send(false, 64);
    p.run_until(p.now + kOneWay);
    ASSERT_EQ(p.read(true), 64u) << "exchange " << i;
    p.run_until(p.now + kThink);
  }
  const std::size_t datagrams = p.client_side.sent + p.server_side.sent - before;
  // Two per exchange; the last answer's acknowledgement may still be due.
  EXPECT_LE(datagrams, 2u * kExchanges + 1) << static_cast<double>(datagrams) / kExchanges << " per exchange";
}

TEST(AckRiding, UnansweredDataIsStillAcknowledged) {
  struct Case {
    const char* name;
    std::size_t bytes;        // sent at once: one packet, or two (packets carry at most 1,200 bytes here)
    p2p::Timestamp within;    // the acknowledgement leaves this long after the data arrived
  };
  for (const Case& c : {Case{"a lone packet", 64, 1'000 * kMicrosecond}, Case{"two packets", 2'000, 0}}) {
    ExchangePair p;
    ASSERT_EQ(p.error, "") << c.name;
    p.run_until(p.now + 10'000 * kMicrosecond);
    const std::size_t before = p.server_side.sent;
    const std::size_t client_sent = p.client_side.sent;
    p.send(true, c.bytes);
    ASSERT_EQ(p.client_side.sent - client_sent, c.bytes > 1'000 ? 2u : 1u) << c.name;
    const p2p::Timestamp last_arrival = p.now + kOneWay;
    p.run_until(last_arrival + c.within);
    EXPECT_GT(p.server_side.sent, before) << c.name << ": not acknowledged";
    EXPECT_LE(p.server_side.last_sent, last_arrival + c.within) << c.name;
    // The client heard of it and lets go of what it kept.
    p.run_until(p.now + kOneWay);
    EXPECT_EQ(p.client->stream_send_space(p.client_stream), p2p::kStreamSendCap) << c.name;
  }
}

}  // namespace
