// The request phase of a loopback tunnel without I/O: what the bytes a client sent so far call for.
//
// - A buffer whose first bytes differ from "CONNECT " (case-sensitive, as far as the buffer goes) is a
//   raw tunnel of all of it. A client that ends its side first: nothing at all with an empty buffer,
//   else a raw tunnel.
// - From 4 bytes on, CR LF CR LF ends the header: a valid CONNECT request line (`is_connect_request`)
//   makes a CONNECT tunnel whose head is what follows the header, anything else a bad request.
// - No header end within more than 8192 bytes: a bad request. Otherwise read more.
// Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tovanik::transport::proxy {

inline constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
inline constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
inline constexpr std::string_view kBadGateway =
    "HTTP/1.1 502 Bad Gateway\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
inline constexpr std::size_t kRequestInitial = 1024;
inline constexpr std::size_t kHeaderLimit = 8192;

// The request line is "CONNECT", a non-empty target and a version of at least 7 bytes beginning
// "HTTP/1.", separated by single spaces, nothing more; header fields are not examined.
bool is_connect_request(std::span<const std::uint8_t> header);

struct RequestStep {
  enum class Kind { ReadMore, Nothing, Raw, Connect, BadRequest };
  Kind kind = Kind::ReadMore;
  std::size_t header_end = 0;  // Connect: the head starts here
};

// `ended`: the client's last read gave zero bytes.
RequestStep next_step(std::span<const std::uint8_t> buffer, bool ended);

}  // namespace tovanik::transport::proxy
