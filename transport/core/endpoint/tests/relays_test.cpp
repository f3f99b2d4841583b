// Relay list changes of a running endpoint (rebind when relays are switched on or off as a whole,
// in-place edits otherwise) and the relay states the host sees, against the test relay program.
#include <gtest/gtest.h>

#include <thread>

#include "tests/transport/relay_process.h"
#include "transport/core/endpoint/endpoint.h"
#include "transport/core/p2p/tests/test_runtime.h"

namespace ep = tovanik::transport::endpoint;
namespace p2p = tovanik::transport::p2p;
using tovanik::transport::p2p::testing::Runtime;
using tovanik::transport::p2p::testing::eventually;
using tovanik::transport::testing::RelayProcess;

namespace {

std::shared_ptr<ep::Endpoint> bind_with_relays(Runtime& rt, std::vector<std::string> relays, bool relay_only = false) {
  auto bound = rt.run(ep::Endpoint::bind(rt.executor(), {std::vector<std::uint8_t>(32, 3), std::move(relays), relay_only, {}}));
  EXPECT_TRUE(bound.has_value()) << (bound ? "" : bound.error().message());
  return bound ? *bound : nullptr;
}


std::size_t live_relays(ep::Endpoint& e) { return e.shared()->lock()->endpoint->relay_statuses().size(); }

TEST(Relays, SwitchingOnAndOffRebinds) {
  RelayProcess relay;
  Runtime rt(3);
  auto e = bind_with_relays(rt, {});
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->relay_states().empty());
  ASSERT_TRUE(rt.run(e->set_relays({relay.url()})).has_value());
  EXPECT_EQ(e->shared()->phase(), (ep::Phase{1, 1, 1}));
  ASSERT_TRUE(eventually([&] {
    auto s = e->relay_states();
    return s.size() == 1 && s[0].connected;
  }));
  EXPECT_EQ(e->relay_states()[0].url, relay.url());
  EXPECT_EQ(e->address().relay_urls, std::vector<std::string>{relay.url()});

  ASSERT_TRUE(rt.run(e->set_relays({})).has_value());
  EXPECT_EQ(e->shared()->phase(), (ep::Phase{2, 2, 2}));
  EXPECT_TRUE(e->relay_states().empty());
  EXPECT_EQ(live_relays(*e), 0u);
  rt.run(e->close());
}

TEST(Relays, EditsInPlaceReordersAndKeepsTheOldListOnABadText) {
  RelayProcess first;
  RelayProcess second;
  Runtime rt(3);
  auto e = bind_with_relays(rt, {first.url(), second.url()});
  ASSERT_TRUE(e);
  ASSERT_TRUE(eventually([&] {
    auto s = e->relay_states();
    return s.size() == 2 && s[0].connected && s[1].connected;
  }));

  // The same relays in another order and spelling: nothing reaches the p2p endpoint, texts show.
  const std::string respelled = "HTTP" + second.url().substr(4);
  ASSERT_TRUE(rt.run(e->set_relays({respelled, first.url()})).has_value());
  EXPECT_EQ(e->shared()->phase(), (ep::Phase{0, 0, 0}));
  auto states = e->relay_states();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].url, respelled);
  EXPECT_EQ(states[1].url, first.url());

  // A bad text: the call fails and the list stays.
  auto bad = rt.run(e->set_relays({first.url(), "http://"}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid relay URL http://: empty host");
  EXPECT_EQ(e->relay_states()[0].url, respelled);

  // Two to one: removed from the live relay map without a rebind.
  ASSERT_TRUE(rt.run(e->set_relays({first.url(), first.url()})).has_value());
  EXPECT_EQ(e->shared()->phase(), (ep::Phase{0, 0, 0}));
  EXPECT_EQ(live_relays(*e), 1u);
  states = e->relay_states();
  ASSERT_EQ(states.size(), 2u);  // one URL twice: two states, one relay
  EXPECT_EQ(states[0], states[1]);
  EXPECT_TRUE(states[0].connected);
  rt.run(e->close());
  // Closed: every relay reads not connected, without refusal.
  for (const auto& s : e->relay_states()) EXPECT_FALSE(s.connected);
}

TEST(Relays, DenyingRelayShowsItsReason) {
  RelayProcess relay({"--allow", p2p::SecretKey::generate().public_key().to_string(), "--deny-reason",
                      "key not admitted here"});
  Runtime rt(3);
  auto e = bind_with_relays(rt, {relay.url()}, true);
  ASSERT_TRUE(e);
  ASSERT_TRUE(eventually([&] {
    auto s = e->relay_states();
    return s.size() == 1 && s[0].refusal.has_value();
  }));
  const auto s = e->relay_states()[0];
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(*s.refusal, "key not admitted here");
  rt.run(e->close());
}

}  // namespace
