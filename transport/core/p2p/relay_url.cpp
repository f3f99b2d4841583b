/*
 * Turns the text of a relay URL into its parts and one normalised text, or into a message for the
 * first rule it breaks. parse cuts from the outside in: scheme, then authority and tail, then host
 * and port, with helpers judging the pieces character by character. A host goes one of three ways:
 * bracketed IPv6, digits and dots as IPv4, or a DNS name. text_ is put together last from the
 * finished parts, so different spellings of one URL come out alike.
 */
#include "transport/core/p2p/relay_url.h"

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

#include <cctype>
#include <system_error>

namespace tovanik::transport::p2p {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// RFC 3986 pchar and "/": unreserved, sub-delims, ":", "@", percent-encoded octets.
bool path_ok(std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    if (std::isalnum(c)) continue;
    if (std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos) continue;
    // Two hex digits must follow within the text: "/%41" passes, "/%4" does not.
    if (c == '%' && i + 2 < path.size() && is_hex(path[i + 1]) && is_hex(path[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

// Chooses between IPv4 and a name: "1.2.3" counts as an address and is then refused, instead of
// passing as a name. Dots alone give false, and parse_name turns them down for their empty labels.
bool all_digits_and_dots(std::string_view s) {
  bool digit = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c != '.') {
      return false;
    }
  }
  return digit;
}

std::expected<std::string, std::string> parse_name(std::string_view host) {
  if (host.size() > 253) return std::unexpected(std::string("host name too long"));
  std::size_t label_start = 0;
  // Runs one step past the last character so that the final label is checked like the others.
  // "a.b." fails there, with label_start at 4 and a length of 0.
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      const std::size_t len = i - label_start;
      if (len == 0 || len > 63) return std::unexpected(std::string("invalid host name"));
      // The length test must come first: it ensures that both indexes lie inside the label.
      if (host[label_start] == '-' || host[i - 1] == '-') return std::unexpected(std::string("invalid host name"));
      label_start = i + 1;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(host[i]);
    if (!std::isalnum(c) && c != '-') return std::unexpected(std::string("invalid host name"));
  }
  return lower(host);
}

}  // namespace

std::expected<RelayUrl, std::string> RelayUrl::parse(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty URL"));
  if (text.size() > kMaxLength) return std::unexpected(std::string("URL longer than 2048 bytes"));
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return std::unexpected(std::string("invalid character in URL"));
  }
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::unexpected(std::string("relative URL without a scheme"));
  const std::string scheme = lower(text.substr(0, sep));
  RelayUrl url;
  if (scheme == "https") {
    url.tls_ = true;
  } else if (scheme != "http") {
    return std::unexpected("unsupported scheme \"" + std::string(text.substr(0, sep)) + "\"");
  }
  std::string_view rest = text.substr(sep + 3);
  const std::size_t auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  if (authority.find('@') != std::string_view::npos) return std::unexpected(std::string("credentials are not allowed"));
  if (tail.find_first_of("?#") != std::string_view::npos) {
    return std::unexpected(std::string("query and fragment are not allowed"));
  }
  std::string_view port_text;
  bool has_port = false;
  bool v6 = false;
  std::string_view host;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("invalid IPv6 address"));
    host = authority.substr(1, close - 1);
    v6 = true;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(std::string("invalid port number"));
      has_port = true;
      port_text = after.substr(1);
    }
  } else {
    // Splitting at the first colon makes IPv6 without brackets fail: "::1" leaves an empty host,
    // and "2001:db8::1" leaves "2001", which is no full IPv4 address.
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
    }
  }
  if (host.empty()) return std::unexpected(std::string("empty host"));
  if (v6) {
    // A zone ("%eth0") is no part of a URL's host.
    const std::string h(host);
    std::error_code ec;
    const auto address = h.find('%') == std::string::npos ? asio::ip::make_address_v6(h, ec) : asio::ip::address_v6();
    if (h.find('%') != std::string::npos || ec) return std::unexpected(std::string("invalid IPv6 address"));
    // Printing the parsed address makes its spellings equal: "2001:DB8:0:0::1" becomes
    // "2001:db8::1".
    url.host_ = address.to_string();
  } else if (all_digits_and_dots(host)) {
    const std::string h(host);
    std::error_code ec;
    asio::ip::make_address_v4(h, ec);
    if (ec) return std::unexpected(std::string("invalid IPv4 address"));
    url.host_ = h;
  } else {
    auto name = parse_name(host);
    if (!name) return std::unexpected(name.error());
    url.host_ = std::move(*name);
  }
  const std::uint16_t default_port = url.tls_ ? 443 : 80;
  url.port_ = default_port;
  if (has_port) {
    // Five digits at most keep value at 99999 or less, so it cannot overflow before the range
    // test. "00080" is taken as 80, and a colon with nothing after it is refused.
    if (port_text.empty() || port_text.size() > 5) return std::unexpected(std::string("invalid port number"));
    unsigned value = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return std::unexpected(std::string("invalid port number"));
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::unexpected(std::string("invalid port number"));
    url.port_ = static_cast<std::uint16_t>(value);
  }
  // The tail is empty or starts with "/" here, since "?" and "#" were refused above.
  if (!path_ok(tail)) return std::unexpected(std::string("invalid character in path"));
  url.path_ = tail.empty() ? std::string("/") : std::string(tail);
  url.text_ = (url.tls_ ? "https://" : "http://") + (v6 ? "[" + url.host_ + "]" : url.host_);
  if (url.port_ != default_port) {
    url.text_.push_back(':');
    url.text_ += std::to_string(url.port_);
  }
  url.text_ += url.path_;
  return url;
}

}  // namespace tovanik::transport::p2p
