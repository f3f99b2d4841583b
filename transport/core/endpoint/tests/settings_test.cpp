// Endpoint settings, host addresses and the transport error texts, as tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/core/endpoint/host_address.h"
#include "transport/core/endpoint/settings.h"
#include "transport/core/endpoint/transport_error.h"

namespace ep = tovanik::transport::endpoint;
namespace p2p = tovanik::transport::p2p;

namespace {

// Any fill value does, as the tests vary only the length; 32 bytes of it also give a repeatable
// key pair.
std::vector<std::uint8_t> key_bytes(std::size_t n) { return std::vector<std::uint8_t>(n, 7); }

// One row for each kind. The host shows these texts, so a changed wording should fail here, and a
// new kind needs a row as well as a case in message().
TEST(TransportError, DisplayTexts) {
  using E = ep::TransportError;
  const std::vector<std::pair<E, std::string>> cases = {
      {E::secret_key(), "the secret key is not 32 bytes"},
      {E::relay_url("x", "empty host"), "invalid relay URL x: empty host"},
      {E::host("endpoint id: bad"), "invalid host address: endpoint id: bad"},
      {E::forward_target("localhost:80", "invalid IPv4 address"),
       "invalid forward target localhost:80: invalid IPv4 address"},
      {E::already_forwards(), "the endpoint already forwards"},
      {E::bind("Address already in use"), "binding the endpoint failed: Address already in use"},
      {E::loopback("Permission denied"), "listening on loopback failed: Permission denied"},
      {E::closed(), "the endpoint is closed"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

TEST(SettingsParse, OrderOfChecks) {
  struct Case {
    std::size_t key_size;
    std::vector<std::string> relays;
    std::string error;  // empty: parses
  };
  const std::vector<Case> cases = {
      {31, {"not a url"}, "the secret key is not 32 bytes"},
      {33, {}, "the secret key is not 32 bytes"},
      {0, {"http://ok.example"}, "the secret key is not 32 bytes"},
      {32, {"http://ok.example", "ftp://x", "also bad"}, "invalid relay URL ftp://x: unsupported scheme \"ftp\""},
      {32, {"not a url"}, "invalid relay URL not a url: invalid character in URL"},
      {32, {}, ""},
      {32, {"http://a.example", "http://a.example"}, ""},
  };
  for (const auto& c : cases) {
    // Port and relay_only stay fixed, as parse does not check either.
    auto settings = ep::Settings::parse({key_bytes(c.key_size), c.relays, false, std::nullopt});
    if (c.error.empty()) {
      // ASSERT here, because the streamed error() may be read only when parsing failed.
      ASSERT_TRUE(settings.has_value()) << settings.error().message();
    } else {
      ASSERT_FALSE(settings.has_value());
      EXPECT_EQ(settings.error().message(), c.error);
    }
  }
}

// The first two texts differ in case, port and trailing slash but name one URL: the texts must
// survive as given while the parsed values compare equal.
TEST(SettingsParse, KeepsHostTextsAndFixedHold) {
  auto settings = ep::Settings::parse(
      {key_bytes(32), {"HTTP://A.example", "http://a.example:80/", "https://b.example"}, false, 4000});
  ASSERT_TRUE(settings.has_value());
  ASSERT_EQ(settings->relays.size(), 3u);
  EXPECT_EQ(settings->relays[0].first, "HTTP://A.example");
  EXPECT_EQ(settings->relays[1].first, "http://a.example:80/");
  EXPECT_EQ(settings->relays[0].second, settings->relays[1].second);
  EXPECT_EQ(settings->hold, std::chrono::seconds(10));
  EXPECT_EQ(settings->port, 4000);
  // Compares public keys to show that the secret survived parse, which wipes its input bytes.
  EXPECT_EQ(settings->secret_key.public_key(), p2p::SecretKey::from_bytes(key_bytes(32))->public_key());

  // Two texts of one URL: two pairs, one relay map entry.
  const auto mode = settings->relay_mode();
  EXPECT_TRUE(mode.enabled);
  // Three texts, two distinct URLs: a.example once and b.example.
  ASSERT_EQ(mode.map.size(), 2u);
  // relay_mode passes a default RelayConfig, so this is that type's default port.
  EXPECT_EQ(mode.map.begin()->second.quic_port, 7842);
}

// Each row's settings carry port 4242, yet only the row with with_port set gets a bind address:
// the stored port alone binds nothing. The last row shows relay_only switching the IP transports
// off while relays stay enabled.
TEST(SettingsBuilder, Table) {
  struct Case {
    std::vector<std::string> relays;
    bool relay_only;
    bool with_port;
    bool relays_enabled;
    bool ip_transports;
    // Expected IPv4 bind address as text, or nullopt when none was requested.
    std::optional<std::string> bind;
  };
  const std::vector<Case> cases = {
      {{}, false, false, false, true, std::nullopt},
      {{}, false, true, false, true, "0.0.0.0:4242"},
      {{"http://r.example"}, false, false, true, true, std::nullopt},
      {{"http://r.example"}, true, false, true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto settings = ep::Settings::parse({key_bytes(32), c.relays, c.relay_only, 4242});
    ASSERT_TRUE(settings.has_value());
    auto builder = settings->builder(c.with_port, 4242);
    ASSERT_TRUE(builder.has_value());
    const auto& options = builder->options();
    EXPECT_EQ(options.relay_mode.enabled, c.relays_enabled);
    // Comparing the sizes works because no row repeats a URL; duplicates would make the map
    // smaller than the list.
    EXPECT_EQ(options.relay_mode.map.size(), c.relays.size());
    EXPECT_EQ(options.ip_transports, c.ip_transports);
    EXPECT_EQ(options.bind_v4 ? std::optional(p2p::format_socket_address(*options.bind_v4)) : std::nullopt, c.bind);
    EXPECT_EQ(options.transport.max_concurrent_bidi_streams, 32u);
    EXPECT_EQ(options.transport.max_concurrent_uni_streams, 0u);
    ASSERT_TRUE(options.secret_key.has_value());
    EXPECT_EQ(options.secret_key->public_key(), settings->secret_key.public_key());
  }
}

TEST(ParseHost, OrderOfReasons) {
  // A real id is needed for the later rows, or parsing would stop before it reached the lists.
  const std::string id = p2p::SecretKey::from_bytes(key_bytes(32))->public_key().to_string();
  struct Case {
    std::string id;
    std::vector<std::string> relays;
    std::vector<std::string> direct;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"zz", {"bad"}, {"bad"}, "invalid host address: endpoint id: expected 64 hexadecimal digits, got 2 characters"},
      {id, {"http://ok.example", "bad url"}, {"bad"},
       "invalid host address: relay URL bad url: invalid character in URL"},
      {id, {}, {"127.0.0.1:1", "127.0.0.1"}, "invalid host address: direct address 127.0.0.1: expected address:port"},
      {id, {}, {"localhost:80"}, "invalid host address: direct address localhost:80: invalid IPv4 address"},
  };
  for (const auto& c : cases) {
    auto parsed = ep::parse_host(c.id, c.relays, c.direct);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message(), c.error);
  }
}

// The input is deliberately out of order and oddly spelled, so the output shows what the sets and
// the text forms do to it.
TEST(ParseHost, ListsComeBackSortedAndNormalised) {
  const auto key = p2p::SecretKey::from_bytes(key_bytes(32))->public_key();
  std::string upper = key.to_string();
  // toupper needs a value in the unsigned char range, hence the inner cast.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto parsed = ep::parse_host(upper, {"https://b.example", "HTTP://a.example:80", "http://a.example"},
                               {"[::1]:5", "10.0.0.2:7", "10.0.0.1:9"});
  ASSERT_TRUE(parsed.has_value());
  const auto host = ep::host_address_of(*parsed);
  EXPECT_EQ(host.endpoint_id, key.to_string());
  // Three texts become two: port 80 is the default for http, so both a.example spellings are one
  // URL.
  EXPECT_EQ(host.relay_urls, (std::vector<std::string>{"http://a.example/", "https://b.example/"}));
  EXPECT_EQ(host.direct_addresses, (std::vector<std::string>{"10.0.0.1:9", "10.0.0.2:7", "[::1]:5"}));

  // The overload for a bare key gives the id with empty lists.
  const auto closed = ep::host_address_of(key);
  EXPECT_EQ(closed, (ep::HostAddress{key.to_string(), {}, {}}));
}

}  // namespace
