// The URL of a relay server: http or https, a host (DNS name, IPv4 address or bracketed IPv6
// address), an optional port and a path. The parser is strict: no credentials, query or fragment,
// no white space, at most 2048 bytes. Two relay URLs are equal when their normalised texts are:
// scheme and host in lower case, the port only when it is not the scheme's default, the path "/"
// when none was given. Values; thread-safe as values are.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "transport/core/p2p/p2p_error.h"

namespace tovanik::transport::p2p {

class RelayUrl {
 public:
  static constexpr std::size_t kMaxLength = 2048;

  // A refusal is of kind RelayUrl; its text says what is wrong.
  static std::expected<RelayUrl, P2pError> parse(std::string_view text);

  bool tls() const { return tls_; }
  // Without brackets for IPv6.
  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  const std::string& path() const { return path_; }
  // The normalised text; also the identity of the URL.
  const std::string& text() const { return text_; }

  auto operator<=>(const RelayUrl& other) const { return text_ <=> other.text_; }
  bool operator==(const RelayUrl& other) const { return text_ == other.text_; }

 private:
  RelayUrl() = default;
  bool tls_ = false;
  std::string host_;
  std::uint16_t port_ = 0;
  std::string path_;
  std::string text_;
};

}  // namespace tovanik::transport::p2p
