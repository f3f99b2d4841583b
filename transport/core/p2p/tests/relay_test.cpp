// Endpoints reaching each other through the test relay program: relay-only transfer, the path
// flipping relay -> direct -> relay -> direct through the drop hook, a relay that denies a key, and
// https relays (a trusted self-signed certificate; ones that do not verify).
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <thread>

#include "common/testing/temp_tree.h"
#include "tests/transport/relay_process.h"
#include "transport/core/crypto/sha256.h"
#include "transport/core/p2p/endpoint.h"
#include "transport/core/p2p/tests/stream_io.h"
#include "transport/core/p2p/tests/test_runtime.h"

namespace p2p = tovanik::transport::p2p;
using namespace asio::experimental::awaitable_operators;
using namespace tovanik::transport::p2p::testing;
using tovanik::transport::testing::RelayProcess;

namespace {

// Settings shared by the tests here: one custom relay and bidirectional streams only. With `ip`
// false the endpoint has no IP transport, so the relay is its only way to a peer. `relay` must be
// a valid URL, as the parse result is dereferenced unchecked.
p2p::EndpointOptions options(const std::string& relay, bool ip,
                             std::optional<std::string> trust_file = std::nullopt) {
  p2p::EndpointOptions o;
  o.transport.max_concurrent_bidi_streams = 32;
  o.transport.max_concurrent_uni_streams = 0;
  o.relay_mode = p2p::RelayMode::custom({{*p2p::RelayUrl::parse(relay), p2p::RelayConfig{}}});
  o.ip_transports = ip;
  o.heartbeat_interval = std::chrono::milliseconds(50);
  o.test_relay_trust_file = std::move(trust_file);
  return o;
}

// ASSERT cannot be used in a function that returns a value, so a failed bind is recorded with
// EXPECT and answered with null. Callers must check for null before going on.
std::shared_ptr<p2p::Endpoint> bind_endpoint(Runtime& rt, p2p::EndpointOptions o) {
  auto bound = rt.run(p2p::Endpoint::bind(rt.executor(), std::move(o)));
  EXPECT_TRUE(bound.has_value());
  return bound ? *bound : nullptr;
}

// One status is expected because `options` configures one relay. The size is tested first, so an
// empty list answers false instead of being indexed.
bool relay_connected(const p2p::Endpoint& e) {
  auto s = e.relay_statuses();
  return s.size() == 1 && s[0].state == p2p::RelayStatus::State::Connected;
}

// A certificate file for an https test relay, in a folder removed at the end of the test.
struct CertificateFile {
  // `path` is initialised from `folder`, so `folder` must stay declared first. Tests declare this
  // object before the relay process, which keeps the file in place until the process object is
  // gone.
  common::testing::TempTree folder{"relay-certificate"};
  std::string path = folder.path("relay.pem").string();
};

// Two relay-only endpoints exchange 8 MiB each way on one stream through `relay`.
void relay_only_transfer(const RelayProcess& relay, std::optional<std::string> trust_file = std::nullopt) {
  // Declared before the endpoints so that it outlives them, since they are bound to its executor.
  Runtime rt(2);
  auto a = bind_endpoint(rt, options(relay.url(), false, trust_file));
  auto b = bind_endpoint(rt, options(relay.url(), false, trust_file));
  ASSERT_TRUE(a && b);
  b->set_alpns({"test/1"});
  // Both must be connected before the address is read below, because an endpoint's address leaves
  // out a relay it has not reached.
  ASSERT_TRUE(eventually([&] { return relay_connected(*a) && relay_connected(*b); }));
  EXPECT_TRUE(a->bound_sockets().empty());
  const auto b_address = b->address();
  ASSERT_EQ(b_address.relay_urls.size(), 1u);
  EXPECT_TRUE(b_address.direct_addresses.empty());

  // Different seeds make the two directions differ, so data echoed back or mixed up would fail the
  // comparison.
  const auto up = pattern(8u << 20, 1);
  const auto down = pattern(8u << 20, 2);
  auto client = [&]() -> asio::awaitable<std::string> {
    auto conn = co_await a->connect(b_address, "test/1");
    if (!conn) co_return "connect: " + conn.error().message;
    auto s = co_await conn->open_bi();
    if (!s) co_return "open: " + s.error().message();
    std::vector<std::uint8_t> got;
    // && runs both halves at once. Sending everything before reading could leave both sides
    // waiting on full flow-control windows. The helpers report failure as text, not by throwing,
    // so an error in one half does not cancel the other.
    auto [sent, read] = co_await (send_all(s->send, up) && read_all(s->recv, got));
    if (!sent.empty() || !read.empty()) co_return "client: " + sent + read;
    if (got != down) co_return "client: data differs";
    if (conn->route() != p2p::Route::Relay) co_return "client: route is not the relay";
    co_return std::string();
  };
  auto server = [&]() -> asio::awaitable<std::string> {
    auto conn = co_await b->accept();
    if (!conn) co_return "accept";
    auto s = co_await conn->accept_bi();
    if (!s) co_return "accept_bi: " + s.error().message();
    std::vector<std::uint8_t> got;
    auto [read, sent] = co_await (read_all(s->recv, got) && send_all(s->send, down));
    if (!sent.empty() || !read.empty()) co_return "server: " + sent + read;
    if (got != up) co_return "server: data differs";
    co_return std::string();
  };
  // The lambda is a coroutine that captures by reference, and its closure is a temporary. It stays
  // alive because `run` blocks until the task is done, within the same full expression.
  auto [c, s] = rt.run([&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    auto [x, y] = co_await (client() && server());
    co_return std::make_pair(x, y);
  }());
  // Comparing with an empty text makes a failure print the step that went wrong.
  EXPECT_EQ(c, "");
  EXPECT_EQ(s, "");
}

TEST(Relay, RelayOnlyTransferBothWays) {
  RelayProcess relay;
  relay_only_transfer(relay);
}

TEST(Relay, RelayOnlyTransferThroughAnHttpsRelay) {
  CertificateFile certificate;
  RelayProcess relay({"--tls-self-signed", certificate.path});
  // rfind with position 0 tests for a prefix. It proves that the relay really serves https, so the
  // transfer cannot pass over plain http unnoticed.
  ASSERT_EQ(relay.url().rfind("https://127.0.0.1:", 0), 0u) << relay.url();
  relay_only_transfer(relay, certificate.path);
}

// The relay's certificate names 127.0.0.1 only and is trusted only through the test setting.
TEST(Relay, HttpsRelayWhoseCertificateDoesNotVerifyStaysDisconnected) {
  CertificateFile certificate;
  RelayProcess relay({"--tls-self-signed", certificate.path});
  const std::string port = relay.url().substr(std::string("https://127.0.0.1:").size());
  // Each row breaks one condition of verification: the first leaves the certificate untrusted, the
  // second trusts it but dials a name it does not carry.
  struct Case {
    const char* name;
    std::string url;
    std::optional<std::string> trust_file;
  } cases[] = {
      {"not trusted", relay.url(), std::nullopt},
      {"trusted, another host name", "https://localhost:" + port, certificate.path},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt(2);
    auto a = bind_endpoint(rt, options(c.url, false, c.trust_file));
    ASSERT_TRUE(a);
    // Waits for a recorded failure, since merely not being connected is also true before the first
    // attempt.
    ASSERT_TRUE(eventually([&] {
      auto s = a->relay_statuses();
      return s.size() == 1 && s[0].last_failure.has_value();
    }));
    auto s = a->relay_statuses();
    EXPECT_NE(s[0].state, p2p::RelayStatus::State::Connected);
    EXPECT_NE(s[0].last_failure->find("certificate does not verify"), std::string::npos) << *s[0].last_failure;
    // A denial is the relay's own answer about a key, kept apart from a failure to connect.
    EXPECT_FALSE(s[0].denied_reason.has_value());
    EXPECT_TRUE(a->address().relay_urls.empty());
  }
}

TEST(Relay, PathFlipsThroughTheDropHook) {
  RelayProcess relay;
  Runtime rt(2);
  auto a = bind_endpoint(rt, options(relay.url(), true));
  auto b = bind_endpoint(rt, options(relay.url(), true));
  ASSERT_TRUE(a && b);
  b->set_alpns({"test/1"});
  ASSERT_TRUE(eventually([&] { return relay_connected(*a) && relay_connected(*b); }));
  // The direct address is put together by hand from loopback and the port that b is bound to, so
  // the dial knows both the relay and a direct way.
  p2p::PeerAddress to{b->id(), b->address().relay_urls,
                      {p2p::SocketAddress(asio::ip::address_v4::loopback(), b->bound_sockets().at(0).port())}};
  // Keep datagrams flowing so that the route of the last one follows the path in use.
  auto conn = rt.run(a->connect(to, "test/1"));
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  auto accepted = rt.run(b->accept());
  ASSERT_TRUE(accepted.has_value());
  auto stream = rt.run(conn->open_bi());
  ASSERT_TRUE(stream.has_value());
  std::atomic<bool> stop{false};
  // `run` blocks its caller, so the writes need a thread of their own while the main thread
  // watches the route. A failed write ends the loop.
  std::thread pinger([&] {
    const std::vector<std::uint8_t> byte(1, 7);
    while (!stop) {
      if (!rt.run(stream->send.write_all(byte))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // EXPECT, not ASSERT, until the join: returning early would destroy a joinable std::thread,
  // which terminates the program.
  EXPECT_TRUE(eventually([&] { return conn->route() == p2p::Route::Direct; })) << "relay -> direct";
  // Both ends drop direct datagrams, so neither direction can keep the direct path in use.
  a->set_drop_direct(true);
  b->set_drop_direct(true);
  EXPECT_TRUE(eventually([&] { return conn->route() == p2p::Route::Relay; })) << "direct -> relay";
  a->set_drop_direct(false);
  b->set_drop_direct(false);
  EXPECT_TRUE(eventually([&] { return conn->route() == p2p::Route::Direct; })) << "relay -> direct again";
  stop = true;
  pinger.join();
  // The flips must happen within one connection, not by closing it and dialling again.
  EXPECT_FALSE(conn->close_reason().has_value());
}

TEST(Relay, DialToAKeyTheRelayDoesNotKnowFailsAtOnce) {
  RelayProcess relay;
  Runtime rt(2);
  auto a = bind_endpoint(rt, options(relay.url(), false));
  ASSERT_TRUE(a);
  // Connecting to the relay first keeps that time out of the measurement below.
  ASSERT_TRUE(eventually([&] { return relay_connected(*a); }));
  // A newly generated key belongs to no endpoint, and with no direct addresses the relay alone can
  // answer for it.
  const p2p::PeerAddress gone{p2p::SecretKey::generate().public_key(), {*p2p::RelayUrl::parse(relay.url())}, {}};
  const auto began = std::chrono::steady_clock::now();
  auto conn = rt.run(a->connect(gone, "test/1"));
  EXPECT_FALSE(conn.has_value());
  // Not the 10 s handshake timeout: the relay said nobody is there.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
}

TEST(Relay, DeniedKeyShowsTheReason) {
  // The allow list holds one random key, so the key of the endpoint bound below is not on it.
  RelayProcess relay({"--allow", p2p::SecretKey::generate().public_key().to_string(), "--deny-reason",
                      "not on the list"});
  Runtime rt(2);
  auto a = bind_endpoint(rt, options(relay.url(), false));
  ASSERT_TRUE(a);
  ASSERT_TRUE(eventually([&] {
    auto s = a->relay_statuses();
    return s.size() == 1 && s[0].denied_reason.has_value();
  }));
  auto s = a->relay_statuses();
  // Unlike a certificate failure, where any state but Connected passes, a denial must leave the
  // relay Disconnected, with the relay's reason passed on word for word.
  EXPECT_EQ(s[0].state, p2p::RelayStatus::State::Disconnected);
  EXPECT_EQ(*s[0].denied_reason, "not on the list");
  EXPECT_TRUE(a->address().relay_urls.empty());
}

}  // namespace
