// Endpoint lifecycle: binding with port fallback, close and the port wait, generations of rebinds
// (overlapping, failing), and the root token.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>

#include <future>

#include "common/async/cancellation.h"
#include "transport/core/endpoint/endpoint.h"
#include "transport/core/p2p/tests/test_runtime.h"

namespace ep = tovanik::transport::endpoint;
namespace p2p = tovanik::transport::p2p;
using tovanik::transport::p2p::testing::Runtime;

namespace {

// The key is fixed, so every endpoint made from this helper has the same id.
ep::EndpointConfig config(std::optional<std::uint16_t> port = std::nullopt, bool relay_only = false,
                          std::vector<std::string> relays = {}) {
  return {std::vector<std::uint8_t>(32, 9), std::move(relays), relay_only, port};
}

std::shared_ptr<ep::Endpoint> bind(Runtime& rt, ep::EndpointConfig c) {
  auto bound = rt.run(ep::Endpoint::bind(rt.executor(), std::move(c)));
  EXPECT_TRUE(bound.has_value()) << (bound ? "" : bound.error().message());
  return bound ? *bound : nullptr;
}

// Port 0 lets the system choose. The socket closes on return, which frees the number for the
// endpoint under test.
std::uint16_t free_udp_port() {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
  return s.local_endpoint().port();
}

// The error_code overload turns a taken port into false instead of an exception. The probe socket
// closes on return, so the check does not occupy the port.
bool udp_port_bindable(std::uint16_t port) {
  asio::io_context io;
  asio::ip::udp::socket s(io);
  s.open(asio::ip::udp::v4());
  std::error_code ec;
  s.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), port), ec);
  return !ec;
}

// For comparing identity only: the raw pointer does not keep the endpoint alive, and the lock ends
// with the expression.
p2p::Endpoint* live(ep::Endpoint& endpoint) { return endpoint.shared()->lock()->endpoint.get(); }

TEST(Lifecycle, NewEndpointIsSettledAndBindsItsPort) {
  Runtime rt(3);
  const std::uint16_t port = free_udp_port();
  auto e = bind(rt, config(port));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->shared()->phase(), (ep::Phase{0, 0, 0}));
  EXPECT_TRUE(rt.run(e->shared()->settled()));
  EXPECT_EQ(e->port(), port);
  EXPECT_TRUE(e->shared()->settled_generation().has_value());
  EXPECT_EQ(e->shared()->hold_bound(), std::chrono::seconds(10));
  rt.run(e->close());
}

// `taken` stays open for the whole test, so the first endpoint cannot get the port it asks for and
// must still come up on another one.
TEST(Lifecycle, TakenPortFallsBackAndRelayOnlyIgnoresThePort) {
  Runtime rt(3);
  asio::io_context io;
  asio::ip::udp::socket taken(io, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
  const std::uint16_t port = taken.local_endpoint().port();
  auto e = bind(rt, config(port));
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->port().has_value());
  EXPECT_NE(*e->port(), port);

  // The port named here is free, so the missing port below comes from relay_only and not from a
  // failed bind.
  auto relay_only = bind(rt, config(free_udp_port(), true));
  ASSERT_TRUE(relay_only);
  EXPECT_FALSE(relay_only->port().has_value());
  rt.run(e->close());
  rt.run(relay_only->close());
}

TEST(Lifecycle, CloseReleasesThePortAndLeavesTheId) {
  Runtime rt(3);
  const std::uint16_t port = free_udp_port();
  auto e = bind(rt, config(port));
  ASSERT_TRUE(e);
  const std::string id = e->address().endpoint_id;
  EXPECT_FALSE(e->address().direct_addresses.empty());
  rt.run(e->close());
  // Checked straight after close returns: close has to wait until the socket is really gone, not
  // merely ask for it.
  EXPECT_TRUE(udp_port_bindable(port));
  EXPECT_FALSE(e->port().has_value());
  EXPECT_EQ(e->address(), (ep::HostAddress{id, {}, {}}));
  rt.run(e->close());  // a second close resolves at once

  auto rebound = rt.run(e->rebind());
  ASSERT_FALSE(rebound.has_value());
  EXPECT_EQ(rebound.error().message(), "the endpoint is closed");
  auto relays = rt.run(e->set_relays({"http://127.0.0.1:9/"}));
  ASSERT_FALSE(relays.has_value());
  EXPECT_EQ(relays.error().message(), "the endpoint is closed");
  // A bad text gives RelayUrl even here, while the good one above gave the closed error: the texts
  // are parsed before the closed check.
  auto bad = rt.run(e->set_relays({"nope"}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ep::TransportError::Kind::RelayUrl);
  rt.run(e->network_change());  // does nothing on a closed endpoint
  EXPECT_FALSE(rt.run(e->shared()->settled()));
}

// Uses the token as a gate: generation 1 waits until `release` is cancelled, others pass at once.
// The parameters are taken by value so that the coroutine frame owns them while it is suspended.
asio::awaitable<void> hold_first(common::async::CancellationToken release, std::uint64_t generation) {
  if (generation == 1) co_await release.async_wait(asio::use_awaitable);
}

// Two rebinds overlap and the older one finishes last. It must report success without replacing
// the endpoint that the newer one put in place.
TEST(Lifecycle, OverlappingRebindsKeepTheNewest) {
  Runtime rt(4);
  auto e = bind(rt, config());
  ASSERT_TRUE(e);
  common::async::CancellationToken release;
  e->shared()->hooks.before_bind = [release](std::uint64_t g) { return hold_first(release, g); };
  const auto first_token = *e->shared()->settled_generation();

  // Carries the first rebind's result back to the test thread, which must stay free to run the
  // second rebind meanwhile.
  std::promise<std::expected<void, ep::TransportError>> first;
  auto first_done = first.get_future();
  asio::co_spawn(rt.executor(), e->rebind(), [&first](std::exception_ptr, std::expected<void, ep::TransportError> r) {
    first.set_value(std::move(r));
  });
  // The first rebind has begun (its token is cancelled) but waits before binding.
  while (e->shared()->phase().begun < 1) std::this_thread::yield();
  EXPECT_TRUE(first_token.is_cancelled());
  EXPECT_FALSE(e->shared()->settled_generation().has_value());

  // Generation 2 is not held by the hook, so it binds and finishes while generation 1 still waits.
  auto second = rt.run(e->rebind());
  ASSERT_TRUE(second.has_value()) << second.error().message();
  // Two rebinds begun, one finished, generation 2 live. The first and second numbers differ, so
  // the endpoint is not settled yet.
  EXPECT_EQ(e->shared()->phase(), (ep::Phase{2, 1, 2}));
  p2p::Endpoint* newest = live(*e);

  // Lets generation 1 go on. The finished count rises to 2, but the live generation stays 2 and
  // the endpoint pointer is unchanged.
  release.cancel();
  auto first_result = first_done.get();
  ASSERT_TRUE(first_result.has_value()) << first_result.error().message();
  EXPECT_EQ(e->shared()->phase(), (ep::Phase{2, 2, 2}));
  EXPECT_EQ(live(*e), newest);
  // With both rebinds finished there is a generation token again, and the late finisher has not
  // cancelled it.
  auto token = e->shared()->settled_generation();
  ASSERT_TRUE(token.has_value());
  EXPECT_FALSE(token->is_cancelled());
  EXPECT_TRUE(rt.run(e->shared()->settled()));
  rt.run(e->close());
}

// A rebind cancels the old token when it begins, so after a failure the surviving endpoint needs a
// new one or its users would stay cancelled.
TEST(Lifecycle, FailedRebindKeepsTheOldEndpointUnderAFreshToken) {
  Runtime rt(3);
  auto e = bind(rt, config());
  ASSERT_TRUE(e);
  p2p::Endpoint* before = live(*e);
  const auto old_token = *e->shared()->settled_generation();
  e->shared()->hooks.failing_binds = 1;
  auto result = rt.run(e->rebind());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "binding the endpoint failed: injected failure");
  EXPECT_EQ(live(*e), before);
  // One rebind begun and finished, but the live generation is still 0 because the bind failed.
  EXPECT_EQ(e->shared()->phase(), (ep::Phase{1, 1, 0}));
  EXPECT_TRUE(old_token.is_cancelled());
  auto token = e->shared()->settled_generation();
  ASSERT_TRUE(token.has_value());
  EXPECT_FALSE(token->is_cancelled());
  EXPECT_TRUE(e->port().has_value());
  rt.run(e->close());
}

TEST(Lifecycle, ForwarderStartsForEachGenerationWithATarget) {
  Runtime rt(3);
  auto e = bind(rt, config());
  ASSERT_TRUE(e);
  std::mutex mutex;
  std::vector<common::async::CancellationToken> started;
  // Records each generation's token instead of running a forwarder. The mutex guards the vector,
  // since the hook can be called from the runtime's threads.
  e->shared()->start_forwarder = [&](tovanik::transport::forward::Forwarder start) {
    std::lock_guard lock(mutex);
    started.push_back(start.generation);
  };
  // Set directly rather than through forward(), which would start a forwarder itself and add a
  // third entry to `started`.
  e->shared()->lock()->forward = *p2p::parse_socket_address("127.0.0.1:9");
  ASSERT_TRUE(rt.run(e->rebind()).has_value());
  e->shared()->hooks.failing_binds = 1;
  ASSERT_FALSE(rt.run(e->rebind()).has_value());
  std::lock_guard lock(mutex);
  ASSERT_EQ(started.size(), 2u);  // the new generation, then the old endpoint under a fresh token
  // The second rebind cancelled this token when it began, even though its bind then failed.
  EXPECT_TRUE(started[0].is_cancelled());
  EXPECT_FALSE(started[1].is_cancelled());
  EXPECT_TRUE(e->shared()->lock()->forward.has_value());
}

TEST(Lifecycle, DroppingTheHandleCancelsRoot) {
  Runtime rt(3);
  auto e = bind(rt, config());
  ASSERT_TRUE(e);
  // This extra reference keeps the shared record readable after the handle is gone.
  auto shared = e->shared();
  const auto generation = *shared->settled_generation();
  // No close here: dropping the handle alone must cancel the root token, and the generation's
  // token with it.
  e.reset();
  EXPECT_TRUE(shared->root.is_cancelled());
  EXPECT_TRUE(generation.is_cancelled());
  // The p2p endpoint goes with the last reference to the shared record.
  EXPECT_NE(shared->lock()->endpoint, nullptr);
  shared.reset();
}

TEST(Lifecycle, BindErrors) {
  Runtime rt(2);
  // Both the key and the relay text are bad; the key error wins.
  auto short_key = rt.run(ep::Endpoint::bind(rt.executor(), {std::vector<std::uint8_t>(31), {"not a url"}, false, {}}));
  ASSERT_FALSE(short_key.has_value());
  EXPECT_EQ(short_key.error().message(), "the secret key is not 32 bytes");
  auto bad_relay = rt.run(ep::Endpoint::bind(rt.executor(), config(std::nullopt, false, {"ftp://x"})));
  ASSERT_FALSE(bad_relay.has_value());
  EXPECT_EQ(bad_relay.error().message(), "invalid relay URL ftp://x: unsupported scheme \"ftp\"");
}

}  // namespace
