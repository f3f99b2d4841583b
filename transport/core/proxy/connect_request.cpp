/*
 * Sorts a client's first bytes by prefix, header end and size, in that order; no state is kept, so
 * the caller passes the whole buffer again after each read.
 */
#include "transport/core/proxy/connect_request.h"

#include <algorithm>

namespace tovanik::transport::proxy {

namespace {

constexpr std::string_view kPrefix = "CONNECT ";
constexpr std::string_view kHeaderEnd = "\r\n\r\n";

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

bool is_connect_request(std::span<const std::uint8_t> header) {
  std::string_view line = as_text(header);
  line = line.substr(0, line.find('\r'));
  if (line.empty()) return false;
  const auto first = line.find(' ');
  if (first == std::string_view::npos || line.substr(0, first) != "CONNECT") return false;
  // Two spaces in a row put this one directly after the first and leave an empty target, which is
  // refused below.
  const auto second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  if (target.empty() || version.find(' ') != std::string_view::npos) return false;
  return version.size() >= 7 && version.starts_with("HTTP/1.");
}

RequestStep next_step(std::span<const std::uint8_t> buffer, bool ended) {
  using Kind = RequestStep::Kind;
  if (ended) return {buffer.empty() ? Kind::Nothing : Kind::Raw};
  const std::string_view text = as_text(buffer);
  // Only the bytes present are compared: "CON" agrees so far and reads on, while "GET" differs at
  // its first byte and is raw at once.
  const std::size_t compared = std::min(text.size(), kPrefix.size());
  if (text.substr(0, compared) != kPrefix.substr(0, compared)) return {Kind::Raw};
  if (text.size() >= 4) {
    const auto at = text.find(kHeaderEnd);
    if (at != std::string_view::npos) {
      const std::size_t end = at + kHeaderEnd.size();
      if (is_connect_request(buffer.first(end))) return {Kind::Connect, end};
      return {Kind::BadRequest};
    }
  }
  // Exactly 8192 bytes without a header end still read on; 8193 are refused.
  if (text.size() > kHeaderLimit) return {Kind::BadRequest};
  return {Kind::ReadMore};
}

}  // namespace tovanik::transport::proxy
