// Bounded, seeded random fuzzing of the decoders that read bytes from the network or the host:
// relay frames (and the relay's HTTP heads), path probes, relay URLs and socket addresses. Run under
// AddressSanitizer in CI; besides "no crash" each case checks a property (round trips, idempotence).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "transport/core/p2p/endpoint_core.h"
#include "transport/core/p2p/relay_protocol.h"
#include "transport/core/p2p/relay_url.h"
#include "transport/core/p2p/socket_address.h"

namespace p2p = tovanik::transport::p2p;
namespace relay = tovanik::transport::p2p::relay;

namespace {

constexpr int kRounds = 20000;

std::vector<std::uint8_t> random_bytes(std::mt19937& rng, std::size_t max) {
  std::vector<std::uint8_t> out(rng() % (max + 1));
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

void mutate(std::mt19937& rng, std::vector<std::uint8_t>& bytes) {
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits; ++i) {
    switch (rng() % 4) {
      case 0:
        if (!bytes.empty()) bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
        break;
      case 1:
        if (!bytes.empty()) bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(rng() % bytes.size()));
        break;
      case 2:
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(rng() % (bytes.size() + 1)),
                     static_cast<std::uint8_t>(rng()));
        break;
      default:
        bytes.resize(rng() % (bytes.size() + 1));
        break;
    }
  }
}

TEST(DecoderFuzz, RelayFrames) {
  std::mt19937 rng(0x7e1a7);
  const auto key = p2p::SecretKey::generate().public_key();
  for (int round = 0; round < kRounds; ++round) {
    // A valid stream of frames, cut into random chunks, decodes to the same frames.
    std::vector<relay::Frame> sent;
    std::vector<std::uint8_t> stream;
    const int count = static_cast<int>(rng() % 5);
    for (int i = 0; i < count; ++i) {
      auto body = random_bytes(rng, 300);
      body.push_back(static_cast<std::uint8_t>(rng()));
      body.insert(body.begin(), key.bytes().begin(), key.bytes().end());
      const auto type = rng() % 2 ? relay::FrameType::Send : relay::FrameType::KeepAlive;
      if (type == relay::FrameType::KeepAlive) body.clear();
      const auto encoded = relay::encode_frame(type, body);
      stream.insert(stream.end(), encoded.begin(), encoded.end());
      sent.push_back({type, body});
    }
    const bool corrupt = rng() % 2 == 0;
    if (corrupt) mutate(rng, stream);
    relay::FrameDecoder decoder;
    std::vector<relay::Frame> got;
    bool failed = false;
    for (std::size_t at = 0; at < stream.size() && !failed;) {
      const std::size_t n = std::min<std::size_t>(1 + rng() % 64, stream.size() - at);
      failed = decoder.feed(std::span(stream).subspan(at, n)).has_value();
      at += n;
      while (auto f = decoder.next()) {
        EXPECT_FALSE(relay::check_frame(*f).has_value());
        got.push_back(std::move(*f));
      }
    }
    if (!corrupt) {
      ASSERT_FALSE(failed);
      ASSERT_EQ(got.size(), sent.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].type, sent[i].type);
        EXPECT_EQ(got[i].payload, sent[i].payload);
      }
    }
  }
}

TEST(DecoderFuzz, RelayHttpHeads) {
  std::mt19937 rng(0x4ead);
  const std::string request = relay::upgrade_request("relay.example", 8080, false, "/r");
  const std::string response(relay::kUpgradeResponse);
  ASSERT_TRUE(relay::is_upgrade_request(request));
  ASSERT_EQ(relay::parse_response_status(response), 101);
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::uint8_t> a(request.begin(), request.end());
    std::vector<std::uint8_t> b(response.begin(), response.end());
    mutate(rng, a);
    mutate(rng, b);
    relay::is_upgrade_request(std::string(a.begin(), a.end()));
    auto status = relay::parse_response_status(std::string(b.begin(), b.end()));
    if (status) {
      EXPECT_LT(*status, 1000);
    }
  }
}

TEST(DecoderFuzz, Probes) {
  std::mt19937 rng(0x9906e);
  const std::vector<p2p::PublicKey> keys = {p2p::SecretKey::generate().public_key(),
                                            p2p::SecretKey::generate().public_key()};
  for (int round = 0; round < kRounds; ++round) {
    const p2p::Probe probe{rng() % 2 ? p2p::kProbePing : p2p::kProbePong,
                           (std::uint64_t{rng()} << 32) | rng(), keys[rng() % keys.size()]};
    const auto encoded = p2p::encode_probe(probe);
    auto decoded = p2p::decode_probe(encoded);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->type, probe.type);
    EXPECT_EQ(decoded->txid, probe.txid);
    EXPECT_EQ(decoded->sender, probe.sender);
    std::vector<std::uint8_t> bytes(encoded.begin(), encoded.end());
    mutate(rng, bytes);
    p2p::decode_probe(bytes);
    // QUIC packets (fixed bit set) are never probes.
    auto quic = random_bytes(rng, 64);
    if (!quic.empty()) {
      quic[0] |= 0x40;
      EXPECT_FALSE(p2p::decode_probe(quic).has_value());
    }
  }
}

TEST(DecoderFuzz, UrlsAndSocketAddresses) {
  std::mt19937 rng(0x0791);
  const std::vector<std::string> seeds = {"http://relay.example:3340/a/b", "https://[::1]:443/", "http://10.0.0.1",
                                          "HTTPS://Relay.Example./x%41"};
  const std::vector<std::string> addresses = {"127.0.0.1:80", "[::1]:7842", "[fe80::1]:1"};
  for (int round = 0; round < kRounds; ++round) {
    const auto& seed = seeds[rng() % seeds.size()];
    std::vector<std::uint8_t> bytes(seed.begin(), seed.end());
    mutate(rng, bytes);
    auto url = p2p::RelayUrl::parse(std::string(bytes.begin(), bytes.end()));
    if (url) {
      auto again = p2p::RelayUrl::parse(url->text());
      ASSERT_TRUE(again.has_value()) << url->text();
      EXPECT_EQ(again->text(), url->text());
    } else {
      EXPECT_FALSE(url.error().empty());
    }
    const auto& address = addresses[rng() % addresses.size()];
    std::vector<std::uint8_t> a(address.begin(), address.end());
    mutate(rng, a);
    auto parsed = p2p::parse_socket_address(std::string(a.begin(), a.end()));
    if (parsed) {
      auto again = p2p::parse_socket_address(p2p::format_socket_address(*parsed));
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(*again, *parsed);
    }
  }
}

}  // namespace
