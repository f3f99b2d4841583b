// Our own relay protocol, spoken by the relay client (relay_client.h) and the test relay server.
//
// Over TCP: the client sends an HTTP/1.1 GET of the URL's path with "Upgrade: tovanik-relay/1";
// the server answers "HTTP/1.1 101 Switching Protocols" and from then on both sides exchange frames
// of [type: 1 byte][payload length: 4 bytes big-endian][payload]:
//   Challenge (server)  32 random bytes
//   Auth      (client)  the client's Ed25519 key (32) + its signature (64) of kAuthContext || challenge
//   Accepted  (server)  empty
//   Denied    (server)  the reason, UTF-8 text of at most kMaxReason bytes; the server then closes
//   Send      (client)  destination key (32) + one datagram
//   Receive   (server)  source key (32) + one datagram
//   KeepAlive (both)    empty
//   NotHere   (server)  the destination key (32) of a Send that nobody connected under that key takes
// A payload holds at most kMaxPayload bytes. Anything else is a protocol error that ends the
// connection. Pure functions and a decoder value; thread-safe as values are.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transport/core/p2p/p2p_error.h"

namespace tovanik::transport::p2p::relay {

inline constexpr std::string_view kUpgradeToken = "tovanik-relay/1";
inline constexpr std::string_view kAuthContext = "tovanik relay authentication v1";
inline constexpr std::size_t kChallengeSize = 32;
inline constexpr std::size_t kMaxDatagram = 65535;
inline constexpr std::size_t kMaxPayload = 32 + kMaxDatagram;
inline constexpr std::size_t kMaxReason = 1024;
inline constexpr std::size_t kMaxHttpHead = 8192;

enum class FrameType : std::uint8_t {
  Challenge = 1,
  Auth = 2,
  Accepted = 3,
  Denied = 4,
  Send = 5,
  Receive = 6,
  KeepAlive = 7,
  NotHere = 8,
};

struct Frame {
  FrameType type;
  std::vector<std::uint8_t> payload;
};

std::vector<std::uint8_t> encode_frame(FrameType type, std::span<const std::uint8_t> payload);
std::vector<std::uint8_t> encode_frame(FrameType type, std::span<const std::uint8_t> head,
                                       std::span<const std::uint8_t> body);

// Incremental: feed received bytes, take whole frames. After an error the decoder stays failed.
class FrameDecoder {
 public:
  // An error text when the bytes are no valid frame sequence.
  std::optional<std::string> feed(std::span<const std::uint8_t> bytes);
  std::optional<Frame> next();
  bool failed() const { return failed_; }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t offset_ = 0;
  std::deque<Frame> ready_;
  bool failed_ = false;
};

// Checks a frame's payload against its type's shape; the error text says what is wrong.
std::optional<std::string> check_frame(const Frame& frame);

std::string upgrade_request(std::string_view host, std::uint16_t port, bool default_port, std::string_view path);
inline constexpr std::string_view kUpgradeResponse =
    "HTTP/1.1 101 Switching Protocols\r\nupgrade: tovanik-relay/1\r\nconnection: upgrade\r\n\r\n";

// The message an Auth frame signs.
std::vector<std::uint8_t> auth_message(std::span<const std::uint8_t> challenge);

// Parses an HTTP head (up to and including CRLFCRLF): the status code of a response, or an error of
// kind RelayProtocol.
std::expected<int, P2pError> parse_response_status(std::string_view head);
// Whether a request head asks for our upgrade (GET, HTTP/1.1, Upgrade header naming our token).
bool is_upgrade_request(std::string_view head);

}  // namespace tovanik::transport::p2p::relay
