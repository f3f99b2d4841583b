// When acknowledgements leave, seen in virtual time between two QuicConnections over a path of 20 µs each
// way (where RTT / 8, the library's own acknowledgement delay, is a few microseconds):
// - request and answer, each a while after the other side's arrived: every answer and every next request
//   carries the acknowledgement, so an exchange is two datagrams, not four;
// - a lone packet that nothing answers is still acknowledged, within a millisecond;
// - two packets of data are acknowledged at once.
#include <gtest/gtest.h>

#include "transport/core/p2p/quic_connection.h"
#include "transport/core/p2p/tests/virtual_path.h"

namespace p2p = tovanik::transport::p2p;

namespace {

using p2p::testing::Datagram;
constexpr p2p::Timestamp kMicrosecond = 1000;
constexpr p2p::Timestamp kOneWay = 20 * kMicrosecond;

// Two established connections with a stream open between them, over a path of `kOneWay` each way;
// `run_until` runs everything due up to a time.
struct ExchangePair : p2p::testing::VirtualPath {
  std::int64_t client_stream = -1, server_stream = -1;

  ExchangePair() : VirtualPath(1'000'000'000'000, kOneWay) {
    if (!error.empty()) return;
    while (error.empty() && server_stream < 0) {
      if (!step()) error = error.empty() ? "stalled in the handshake" : error;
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

  bool step() {
    if (next() == UINT64_MAX || !step_due()) return false;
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
