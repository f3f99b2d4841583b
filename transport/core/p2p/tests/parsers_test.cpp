// Text forms of the p2p layer: relay URLs, socket addresses and endpoint ids.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/core/p2p/keys.h"
#include "transport/core/p2p/relay_url.h"
#include "transport/core/p2p/socket_address.h"

namespace tovanik::transport::p2p {
// Failed comparisons show the kind's number and the text.
void PrintTo(const P2pError& e, std::ostream* out) {
  *out << "{kind " << static_cast<int>(e.kind) << ", \"" << e.message << "\"}";
}
}  // namespace tovanik::transport::p2p

namespace p2p = tovanik::transport::p2p;

namespace {

// Each text must parse, and its normal form is checked along with the values read from it. Scheme
// and host come out in lower case, a port that is the scheme's default is dropped, an empty path
// becomes "/", and a path or a %20 in it is kept as written.
TEST(RelayUrl, NormalisedTexts) {
  struct Case {
    const char* text;
    const char* normalised;
    bool tls;
    unsigned port;
  };
  const std::vector<Case> cases = {
      {"http://relay.example", "http://relay.example/", false, 80},
      {"HTTPS://Relay.Example:443/", "https://relay.example/", true, 443},
      {"https://relay.example:8443/r/1", "https://relay.example:8443/r/1", true, 8443},
      {"http://127.0.0.1:3340", "http://127.0.0.1:3340/", false, 3340},
      {"http://[::1]:3340/x%20y", "http://[::1]:3340/x%20y", false, 3340},
      {"http://[0:0:0:0:0:0:0:1]:80", "http://[::1]/", false, 80},
  };
  for (const auto& c : cases) {
    auto url = p2p::RelayUrl::parse(c.text);
    // The message after << is evaluated only when the assertion fails, so error() is not called on
    // a URL that parsed. ASSERT also leaves the test before a missing value is dereferenced.
    ASSERT_TRUE(url.has_value()) << c.text << ": " << url.error().message;
    EXPECT_EQ(url->text(), c.normalised) << c.text;
    EXPECT_EQ(url->tls(), c.tls) << c.text;
    EXPECT_EQ(url->port(), c.port) << c.text;
  }
  EXPECT_EQ(*p2p::RelayUrl::parse("http://A.example:80"), *p2p::RelayUrl::parse("http://a.example/"));
}

// The whole error is compared, kind and exact wording, so rewording a reason in the parser means
// changing its row here.
TEST(RelayUrl, RefusesWithReason) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // Several rows sit on a boundary: port 65536 is one above the largest 16-bit number, and port 0
  // is refused here although a socket address may have it. A malformed escape such as %zz is
  // reported against the path, while a raw non-ASCII byte is reported against the URL as a whole.
  const std::vector<Case> cases = {
      {"", "empty URL"},
      {"not a url", "invalid character in URL"},
      {"relay.example", "relative URL without a scheme"},
      {"ftp://relay.example", "unsupported scheme \"ftp\""},
      {"http://", "empty host"},
      {"http://:80/", "empty host"},
      {"http://user:pw@relay.example/", "credentials are not allowed"},
      {"http://relay.example/?q=1", "query and fragment are not allowed"},
      {"http://relay.example#top", "query and fragment are not allowed"},
      {"http://relay.example:0/", "invalid port number"},
      {"http://relay.example:65536/", "invalid port number"},
      {"http://relay.example:/", "invalid port number"},
      {"http://relay.example:8a/", "invalid port number"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[zz::1]/", "invalid IPv6 address"},
      {"http://256.1.1.1/", "invalid IPv4 address"},
      {"http://-bad.example/", "invalid host name"},
      {"http://a..b/", "invalid host name"},
      {"http://a_b.example/", "invalid host name"},
      {"http://relay.example/%zz", "invalid character in path"},
      {"http://relay.example/\xc3\xa9", "invalid character in URL"},
  };
  for (const auto& c : cases) {
    auto url = p2p::RelayUrl::parse(c.text);
    ASSERT_FALSE(url.has_value()) << c.text;
    EXPECT_EQ(url.error(), (p2p::P2pError{p2p::P2pError::Kind::RelayUrl, c.reason})) << c.text;
  }
  // The prefix has 17 characters, so the text is 2065 bytes long. Its characters are all valid,
  // which leaves the length as the one ground for refusal.
  EXPECT_EQ(p2p::RelayUrl::parse("http://a.example/" + std::string(2048, 'x')).error().message,
            "URL longer than 2048 bytes");
}

TEST(SocketAddress, ParsesAndFormats) {
  struct Case {
    const char* text;
    const char* formatted;  // nullptr: refused with `reason`
    const char* reason;
  };
  // Names are not resolved, so "localhost" fails as an IPv4 address. Port 0 is accepted, a zone
  // such as %eth0 is not, and "::1:80" is refused because without brackets the port cannot be told
  // from the last group of the address.
  const std::vector<Case> cases = {
      {"127.0.0.1:80", "127.0.0.1:80", nullptr},
      {"[::1]:7000", "[::1]:7000", nullptr},
      {"[0::1]:0", "[::1]:0", nullptr},
      {"127.0.0.1", nullptr, "expected address:port"},
      {"localhost:80", nullptr, "invalid IPv4 address"},
      {"::1:80", nullptr, "an IPv6 address needs brackets"},
      {"[::1]", nullptr, "expected [IPv6 address]:port"},
      {"[::1]80", nullptr, "expected [IPv6 address]:port"},
      {"[fe80::1%eth0]:80", nullptr, "invalid IPv6 address"},
      {"1.2.3.4:65536", nullptr, "invalid port"},
      {"1.2.3.4:", nullptr, "invalid port"},
      {"1.2.3.4:+1", nullptr, "invalid port"},
  };
  for (const auto& c : cases) {
    auto parsed = p2p::parse_socket_address(c.text);
    // A row either has a formatted text or a reason. A refused row needs a non-null reason,
    // because the error's message is built from that pointer.
    if (c.formatted) {
      ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().message;
      EXPECT_EQ(p2p::format_socket_address(*parsed), c.formatted);
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error(), (p2p::P2pError{p2p::P2pError::Kind::SocketAddress, c.reason})) << c.text;
    }
  }
}

// A fresh key checks the text form for an arbitrary value, then edited copies of that text check
// the refusals, and a fixed seed checks derivation and signing against known results.
TEST(Keys, TextFormRoundTripsAndRefusesWithReason) {
  const auto secret = p2p::SecretKey::generate();
  const std::string text = secret.public_key().to_string();
  ASSERT_EQ(text.size(), 64u);
  // npos means that no character lies outside the set, so the text is written in lower case only.
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string upper = text;
  // toupper is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(*p2p::PublicKey::parse(upper), secret.public_key());

  auto key_error = [](std::string message) { return p2p::P2pError{p2p::P2pError::Kind::Key, std::move(message)}; };
  // Dropping one digit leaves 63, and the reason reports the length that was found.
  EXPECT_EQ(p2p::PublicKey::parse(text.substr(1)).error(),
            key_error("expected 64 hexadecimal digits, got 63 characters"));
  // The digit at index 10 is replaced, not inserted, so the text keeps 64 characters and gets past
  // the length check. The reported position counts from 0.
  EXPECT_EQ(p2p::PublicKey::parse(text.substr(0, 10) + "g" + text.substr(11)).error(),
            key_error("invalid hexadecimal digit at position 10"));
  // y = p (2^255 - 19) is not canonical.
  EXPECT_EQ(p2p::PublicKey::parse("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f").error(),
            key_error("not an Ed25519 public key"));

  // The secret key is the RFC 8032 seed: its first test vector.
  const std::vector<std::uint8_t> seed = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                          0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                          0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
  auto known = p2p::SecretKey::from_bytes(seed);
  ASSERT_TRUE(known.has_value());
  EXPECT_EQ(known->public_key().to_string(), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // A seed is 32 bytes, and one byte fewer must be refused rather than padded.
  EXPECT_FALSE(p2p::SecretKey::from_bytes(std::vector<std::uint8_t>(31)).has_value());

  std::vector<std::uint8_t> message = {'c', 'h', 'a', 'l'};
  auto signature = known->sign(message);
  EXPECT_TRUE(tovanik::transport::crypto::ed25519_verify(known->public_key().bytes(), message, signature));
  // Flipping the lowest bit turns 'c' (0x63) into 'b' (0x62), so the signature made over the old
  // bytes must no longer verify.
  message[0] ^= 1;
  EXPECT_FALSE(tovanik::transport::crypto::ed25519_verify(known->public_key().bytes(), message, signature));
}

}  // namespace
