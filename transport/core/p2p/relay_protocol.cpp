/*
 * Builds and parses what travels between a client and a relay: first an HTTP/1.1 upgrade exchange,
 * then frames of one type byte, a four-byte big-endian length and the payload. FrameDecoder takes
 * stream bytes in pieces of any size through feed, cuts out whole frames, has check_frame test
 * their sizes and queues them for next. After a bad frame the decoder stays failed, and every
 * later feed answers with an error. The other functions keep no state between calls.
 */
#include "transport/core/p2p/relay_protocol.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace tovanik::transport::p2p::relay {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::uint8_t> encode_frame(FrameType type, std::span<const std::uint8_t> payload) {
  return encode_frame(type, payload, {});
}

// Joins head and body here so that a caller need not build the payload first. A 32-byte key and a
// 1200-byte datagram give n = 1232, written as 00 00 04 D0, and a frame of 1237 bytes.
std::vector<std::uint8_t> encode_frame(FrameType type, std::span<const std::uint8_t> head,
                                       std::span<const std::uint8_t> body) {
  const std::size_t n = head.size() + body.size();
  std::vector<std::uint8_t> out;
  out.reserve(5 + n);
  out.push_back(static_cast<std::uint8_t>(type));
  out.push_back(static_cast<std::uint8_t>(n >> 24));
  out.push_back(static_cast<std::uint8_t>(n >> 16));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::optional<std::string> FrameDecoder::feed(std::span<const std::uint8_t> bytes) {
  if (failed_) return std::string("relay stream already failed");
  if (offset_ > 0 && offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  while (buffer_.size() - offset_ >= 5) {
    const std::uint8_t* p = buffer_.data() + offset_;
    const std::uint8_t type = p[0];
    const std::size_t length = std::size_t{p[1]} << 24 | std::size_t{p[2]} << 16 | std::size_t{p[3]} << 8 | p[4];
    if (type < 1 || type > static_cast<std::uint8_t>(FrameType::NotHere)) {
      failed_ = true;
      return "unknown relay frame type " + std::to_string(type);
    }
    // Judged as soon as the five header bytes are there, so an oversized frame is refused without
    // first buffering its payload.
    if (length > kMaxPayload) {
      failed_ = true;
      return "relay frame of " + std::to_string(length) + " bytes exceeds the limit";
    }
    if (buffer_.size() - offset_ < 5 + length) break;
    Frame frame{static_cast<FrameType>(type), std::vector<std::uint8_t>(p + 5, p + 5 + length)};
    if (auto problem = check_frame(frame)) {
      failed_ = true;
      return problem;
    }
    ready_.push_back(std::move(frame));
    offset_ += 5 + length;
  }
  // Consumed bytes are erased only once they make up about half of the buffer, so that a small
  // frame does not move a large remainder. With offset_ at 1237 of 2000, 763 bytes move to the
  // front; at 500 of 2000, nothing moves yet.
  if (offset_ > 0 && offset_ >= buffer_.size() / 2) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
    offset_ = 0;
  }
  return std::nullopt;
}

std::optional<Frame> FrameDecoder::next() {
  if (ready_.empty()) return std::nullopt;
  Frame f = std::move(ready_.front());
  ready_.pop_front();
  return f;
}

// Readers of frames lean on these sizes: the client takes the first 32 bytes of a Receive payload
// as the key without checking again. An empty datagram is refused, an empty denial reason is not.
std::optional<std::string> check_frame(const Frame& frame) {
  const std::size_t n = frame.payload.size();
  switch (frame.type) {
    case FrameType::Challenge:
      if (n != kChallengeSize) return std::string("challenge of the wrong size");
      return std::nullopt;
    case FrameType::Auth:
      if (n != 32 + 64) return std::string("authentication of the wrong size");
      return std::nullopt;
    case FrameType::Accepted:
    case FrameType::KeepAlive:
      if (n != 0) return std::string("unexpected payload");
      return std::nullopt;
    case FrameType::Denied:
      if (n > kMaxReason) return std::string("denial reason too long");
      return std::nullopt;
    case FrameType::Send:
    case FrameType::Receive:
      if (n < 32 + 1) return std::string("datagram frame too short");
      return std::nullopt;
    case FrameType::NotHere:
      if (n != 32) return std::string("absent key of the wrong size");
      return std::nullopt;
  }
  return std::string("unknown relay frame type");
}

std::string upgrade_request(std::string_view host, std::uint16_t port, bool default_port, std::string_view path) {
  std::string out = "GET ";
  out += path;
  out += " HTTP/1.1\r\nhost: ";
  // A colon marks an IPv6 address, which needs brackets to keep it apart from the port: ::1 on
  // port 8080 becomes [::1]:8080. The host must be passed without them.
  const bool v6 = host.find(':') != std::string_view::npos;
  if (v6) out.push_back('[');
  out += host;
  if (v6) out.push_back(']');
  if (!default_port) {
    out.push_back(':');
    out += std::to_string(port);
  }
  out += "\r\nconnection: upgrade\r\nupgrade: ";
  out += kUpgradeToken;
  out += "\r\n\r\n";
  return out;
}

std::vector<std::uint8_t> auth_message(std::span<const std::uint8_t> challenge) {
  std::vector<std::uint8_t> out(kAuthContext.size() + challenge.size());
  std::memcpy(out.data(), kAuthContext.data(), kAuthContext.size());
  if (!challenge.empty()) std::memcpy(out.data() + kAuthContext.size(), challenge.data(), challenge.size());
  return out;
}

std::expected<int, P2pError> parse_response_status(std::string_view head) {
  const std::size_t eol = head.find("\r\n");
  if (eol == std::string_view::npos) return p2p_failure(P2pError::Kind::RelayProtocol, "malformed HTTP response");
  std::string_view line = head.substr(0, eol);
  if (line.size() < 12 || line.substr(0, 9) != "HTTP/1.1 ")
    return p2p_failure(P2pError::Kind::RelayProtocol, "not an HTTP/1.1 response");
  int status = 0;
  for (char c : line.substr(9, 3)) {
    if (c < '0' || c > '9') return p2p_failure(P2pError::Kind::RelayProtocol, "malformed HTTP status");
    status = status * 10 + (c - '0');
  }
  // After the three digits the line must end or go on with a space, so 1011 is refused rather than
  // read as 101.
  if (line.size() > 12 && line[12] != ' ') return p2p_failure(P2pError::Kind::RelayProtocol, "malformed HTTP status");
  return status;
}

bool is_upgrade_request(std::string_view head) {
  if (head.substr(0, 4) != "GET ") return false;
  const std::size_t eol = head.find("\r\n");
  if (eol == std::string_view::npos) return false;
  const std::string_view line = head.substr(0, eol);
  // The length is tested first: on a shorter line, size() - 9 would wrap around and substr would
  // throw.
  if (line.size() < 9 || line.substr(line.size() - 9) != " HTTP/1.1") return false;
  std::size_t pos = eol + 2;
  while (pos < head.size()) {
    const std::size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos || end == pos) break;
    const std::string_view field = head.substr(pos, end - pos);
    const std::size_t colon = field.find(':');
    // The whole value must equal kUpgradeToken, so a list of several protocols does not match.
    // Only the field is lowered, so the token itself has to be lower case.
    if (colon != std::string_view::npos && lower(trim(field.substr(0, colon))) == "upgrade" &&
        lower(trim(field.substr(colon + 1))) == kUpgradeToken) {
      return true;
    }
    pos = end + 2;
  }
  return false;
}

}  // namespace tovanik::transport::p2p::relay
