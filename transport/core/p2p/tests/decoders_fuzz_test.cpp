// Bounded, seeded random fuzzing of the decoders that read bytes from the network or the host:
// relay frames (and the relay's HTTP heads), path probes, relay URLs, socket addresses and the key of a
// peer's certificate. Run under
// AddressSanitizer in CI; besides "no crash" each case checks a property (round trips, idempotence).
#include <gtest/gtest.h>

#include <gnutls/abstract.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "transport/core/p2p/endpoint_core.h"
#include "transport/core/p2p/relay_protocol.h"
#include "transport/core/p2p/relay_url.h"
#include "transport/core/p2p/socket_address.h"
#include "transport/core/p2p/tls_identity.h"

namespace p2p = tovanik::transport::p2p;
namespace relay = tovanik::transport::p2p::relay;

namespace {

// Feeds the decoders valid encodings, and the same encodings after a few random edits. Intact
// frames and probes must come back equal to what was encoded; edited input is held to weaker
// rules, since an edit can leave it valid or turn it into another valid input. random_bytes and
// mutate supply the input, and each test seeds its own engine with a fixed number, so the draws
// repeat from run to run even though the keys come from SecretKey::generate(). kRounds bounds the
// loops, except in the certificate test, which runs 3000 rounds.
constexpr int kRounds = 20000;

// The length is drawn from 0 to `max` inclusive, so callers must cope with an empty result. `max`
// must stay below SIZE_MAX, or `max + 1` wraps to a modulo by zero.
std::vector<std::uint8_t> random_bytes(std::mt19937& rng, std::size_t max) {
  std::vector<std::uint8_t> out(rng() % (max + 1));
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Applies one to four edits in place, each an overwrite, a removal, an insertion or a cut. The
// result can equal the input (an overwrite may draw the same value, a cut may keep the full
// length), so a caller must not assume that mutated bytes are invalid.
void mutate(std::mt19937& rng, std::vector<std::uint8_t>& bytes) {
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits; ++i) {
    switch (rng() % 4) {
      case 0:
        // An earlier edit may have emptied the buffer; without the check the modulo would divide
        // by zero.
        if (!bytes.empty()) bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
        break;
      case 1:
        if (!bytes.empty()) bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(rng() % bytes.size()));
        break;
      case 2:
        // Positions run from 0 to size() inclusive, so a byte can also be appended, and an empty
        // buffer can grow again.
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(rng() % (bytes.size() + 1)),
                     static_cast<std::uint8_t>(rng()));
        break;
      default:
        // The new length is at most the old one, so this only cuts: 10 bytes become 0 to 10.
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
      // With this byte and the key put in front, a Send payload is the key followed by 1 to 301
      // bytes, never the key alone.
      body.push_back(static_cast<std::uint8_t>(rng()));
      body.insert(body.begin(), key.bytes().begin(), key.bytes().end());
      const auto type = rng() % 2 ? relay::FrameType::Send : relay::FrameType::KeepAlive;
      // KeepAlive frames go out with no payload, and the cleared body is also what the decoded
      // frame is compared with.
      if (type == relay::FrameType::KeepAlive) body.clear();
      const auto encoded = relay::encode_frame(type, body);
      stream.insert(stream.end(), encoded.begin(), encoded.end());
      sent.push_back({type, body});
    }
    // About half the rounds stay intact and are compared frame by frame. In the others only the
    // check on each decoded frame applies, since an edit may change, drop or break frames.
    const bool corrupt = rng() % 2 == 0;
    if (corrupt) mutate(rng, stream);
    relay::FrameDecoder decoder;
    std::vector<relay::Frame> got;
    bool failed = false;
    for (std::size_t at = 0; at < stream.size() && !failed;) {
      // A piece is 1 to 64 bytes, clipped to what is left, so the loop always advances. A payload
      // of 333 bytes spans at least six pieces, which makes the decoder keep a partial frame
      // between calls to feed.
      const std::size_t n = std::min<std::size_t>(1 + rng() % 64, stream.size() - at);
      // feed returns a value only on an error. The loop then ends, but only after the frames
      // already completed have been taken out below.
      failed = decoder.feed(std::span(stream).subspan(at, n)).has_value();
      at += n;
      while (auto f = decoder.next()) {
        // Holds for corrupted streams too: whatever frame the decoder hands out must pass
        // check_frame.
        EXPECT_FALSE(relay::check_frame(*f).has_value());
        got.push_back(std::move(*f));
      }
    }
    if (!corrupt) {
      ASSERT_FALSE(failed);
      // Stops the test on a different count, so that the loop below never indexes past either
      // list. With no frames sent, both lists are empty.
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
  // The unedited heads must be accepted first; otherwise the rounds below would start from input
  // that is already refused.
  ASSERT_TRUE(relay::is_upgrade_request(request));
  ASSERT_EQ(relay::parse_response_status(response), 101);
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::uint8_t> a(request.begin(), request.end());
    std::vector<std::uint8_t> b(response.begin(), response.end());
    mutate(rng, a);
    mutate(rng, b);
    // The answer is ignored because an edited request may still be a valid one; the call only has
    // to return.
    relay::is_upgrade_request(std::string(a.begin(), a.end()));
    auto status = relay::parse_response_status(std::string(b.begin(), b.end()));
    if (status) {
      // An edit can change the digits, but a status that is returned must still have at most three
      // of them.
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
    // No result is expected here, as an edit may leave a valid probe behind.
    p2p::decode_probe(bytes);
    // QUIC packets (fixed bit set) are never probes.
    auto quic = random_bytes(rng, 64);
    if (!quic.empty()) {
      // Sets one bit and leaves the rest random: a first byte of 0x0f becomes 0x4f. The empty case
      // is skipped because there is no first byte to set.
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
      // The comparison is with text(), not with the edited input, whose spelling may differ.
      // Parsing that text again must give the same text.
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
      // Compares the parsed values rather than the strings, so different spellings of one address
      // do not matter.
      auto again = p2p::parse_socket_address(p2p::format_socket_address(*parsed));
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(*again, *parsed);
    }
  }
}

// The key read from a certificate's fields by our own walk is the key the TLS library's parser reads,
// for our certificates and for every mutation of them the library still parses; a view of a probe is
// what decoding it gives, the key's check aside.
TEST(DecoderFuzz, CertificateKeysAgreeWithTheLibrarysParser) {
  const auto secret = p2p::SecretKey::generate();
  auto identity = p2p::TlsIdentity::create(secret);
  ASSERT_TRUE(identity.has_value()) << identity.error();
  gnutls_datum_t raw{};
  ASSERT_EQ(gnutls_certificate_get_crt_raw((*identity)->credentials(), 0, 0, &raw), 0);
  // The library keeps ownership of `raw`, so it is copied for editing and not freed here, unlike
  // the exported data further down.
  const std::vector<std::uint8_t> der(raw.data, raw.data + raw.size);
  EXPECT_EQ(p2p::certificate_key(der), secret.public_key());

  // Nothing when the library cannot read the certificate; else its Ed25519 key, or nothing for another key.
  auto library_key = [](const std::vector<std::uint8_t>& bytes)
      -> std::optional<std::optional<std::vector<std::uint8_t>>> {
    gnutls_pubkey_t pubkey = nullptr;
    gnutls_pubkey_init(&pubkey);
    const gnutls_datum_t datum{const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
    std::optional<std::optional<std::vector<std::uint8_t>>> out;
    if (gnutls_pubkey_import_x509_raw(pubkey, &datum, GNUTLS_X509_FMT_DER, 0) >= 0) {
      // From here the outer optional is set and the inner one empty, meaning "readable, but no
      // Ed25519 key", until the curve check below fills it.
      out.emplace();
      gnutls_ecc_curve_t curve{};
      gnutls_datum_t x{};
      if (gnutls_pubkey_get_pk_algorithm(pubkey, nullptr) == GNUTLS_PK_EDDSA_ED25519 &&
          gnutls_pubkey_export_ecc_raw2(pubkey, &curve, &x, nullptr, 0) >= 0) {
        if (curve == GNUTLS_ECC_CURVE_ED25519) out->emplace(x.data, x.data + x.size);
        // The export allocated `x`, so it is released whether or not the curve matched; the bytes
        // were copied just before.
        gnutls_free(x.data);
      }
    }
    gnutls_pubkey_deinit(pubkey);
    return out;
  };
  auto agree = [&](const std::vector<std::uint8_t>& bytes) {
    const auto theirs = library_key(bytes);
    // With nothing to compare against, the round does not count as parsed.
    if (!theirs) return false;
    const auto ours = p2p::certificate_key(bytes);
    // A key the library reads but PublicKey refuses counts as no key, so certificate_key must
    // return nothing for it as well.
    if (!*theirs || !p2p::PublicKey::from_bytes(**theirs)) {
      EXPECT_FALSE(ours.has_value());
    } else {
      EXPECT_TRUE(ours && std::equal((*theirs)->begin(), (*theirs)->end(), ours->bytes().begin(), ours->bytes().end()));
    }
    return true;
  };
  // The key's algorithm named Ed448 instead: no Ed25519 key, whatever the library makes of it.
  auto ed448 = der;
  const std::vector<std::uint8_t> spki = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  auto at = std::search(ed448.begin(), ed448.end(), spki.begin(), spki.end());
  // Guards the write below, which would go past the end if the pattern were not found.
  ASSERT_NE(at, ed448.end());
  // Index 8 of the match changes from 0x70 to 0x71. One byte replaces another, so the lengths
  // encoded around it still hold.
  at[8] = 0x71;
  EXPECT_FALSE(p2p::certificate_key(ed448).has_value());

  std::mt19937 rng(0xce27);
  int parsed = 0;
  for (int round = 0; round < 3000; ++round) {
    // Each round starts again from the intact certificate, so edits do not pile up beyond four.
    auto bytes = der;
    mutate(rng, bytes);
    if (agree(bytes)) ++parsed;
  }
  EXPECT_GT(parsed, 100);  // the mutations reached the fields, not only broke the outer frame

  // A certificate over another kind of key has no Ed25519 key.
  gnutls_x509_privkey_t other = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  ASSERT_EQ(gnutls_x509_privkey_init(&other), 0);
  ASSERT_EQ(gnutls_x509_privkey_generate(other, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0), 0);
  ASSERT_EQ(gnutls_x509_crt_init(&crt), 0);
  const unsigned char serial[] = {7};
  gnutls_x509_crt_set_version(crt, 3);
  gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
  gnutls_x509_crt_set_activation_time(crt, 1700000000);
  gnutls_x509_crt_set_expiration_time(crt, 1900000000);
  gnutls_x509_crt_set_key(crt, other);
  // Signing comes last because the signature covers the fields set above. The certificate is its
  // own issuer, signed with its own key.
  ASSERT_EQ(gnutls_x509_crt_sign2(crt, crt, other, GNUTLS_DIG_SHA256, 0), 0);
  gnutls_datum_t p256{};
  ASSERT_EQ(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &p256), 0);
  EXPECT_FALSE(p2p::certificate_key(std::vector<std::uint8_t>(p256.data, p256.data + p256.size)).has_value());
  gnutls_free(p256.data);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(other);
}

TEST(DecoderFuzz, ProbeViewsMatchDecodedProbes) {
  std::mt19937 rng(0x51e7);
  const auto key = p2p::SecretKey::generate().public_key();
  for (int round = 0; round < kRounds; ++round) {
    auto bytes = std::vector<std::uint8_t>();
    const auto encoded = p2p::encode_probe(p2p::Probe{p2p::kProbePing, rng(), key});
    bytes.assign(encoded.begin(), encoded.end());
    // Odd rounds are edited, even rounds keep the plain encoding, so both kinds get 10000 rounds.
    if (round % 2) mutate(rng, bytes);
    const auto view = p2p::view_probe(bytes);
    const auto decoded = p2p::decode_probe(bytes);
    // Whatever decodes must also have a view with the same fields. When neither call returns
    // anything, there is nothing to compare.
    if (decoded) {
      ASSERT_TRUE(view.has_value());
      EXPECT_EQ(view->type, decoded->type);
      EXPECT_EQ(view->txid, decoded->txid);
      EXPECT_TRUE(std::equal(view->sender.begin(), view->sender.end(), decoded->sender.bytes().begin()));
    } else if (view) {
      // Only the key's check tells them apart.
      EXPECT_FALSE(p2p::PublicKey::from_bytes(view->sender).has_value());
    }
  }
}

}  // namespace
