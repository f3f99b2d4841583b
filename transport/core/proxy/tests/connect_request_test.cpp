// The CONNECT request reader: request-line forms and the steps a buffer calls for.
#include <gtest/gtest.h>

#include <string>

#include "transport/core/proxy/connect_request.h"

namespace {

namespace px = tovanik::transport::proxy;
using Kind = px::RequestStep::Kind;

// The span borrows the string's storage, so the string must outlive it; both tables below keep
// their strings alive through their loops.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The accepted rows have upper-case CONNECT, one space on each side of the target and a version
// starting with "HTTP/1."; a doubled space, a tab or anything after the version makes a row
// invalid.
TEST(ConnectRequest, RequestLines) {
  const struct {
    std::string header;
    bool valid;
  } cases[] = {
      {"CONNECT x:443 HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"CONNECT x:1 HTTP/1.0\r\n\r\n", true},
      {"CONNECT x:1 HTTP/1.\r\n\r\n", true},  // 7 bytes with the prefix is enough
      {"CONNECT x:1 HTTP/2\r\n\r\n", false},
      {"CONNECT x:1 HTTP/1\r\n\r\n", false},
      {"CONNECT  x:1 HTTP/1.1\r\n\r\n", false},
      {"CONNECT x:1\r\n\r\n", false},
      {"CONNECT x:1 \r\n\r\n", false},
      {"CONNECT x:1 HTTP/1.1 y\r\n\r\n", false},
      {"CONNECT x:1 HTTP/1.1 \r\n\r\n", false},
      {"CONNECT\tx:1 HTTP/1.1\r\n\r\n", false},
      {"CONNECTX x:1 HTTP/1.1\r\n\r\n", false},
      {"connect x:1 HTTP/1.1\r\n\r\n", false},
      {"\r\n\r\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(px::is_connect_request(bytes(c.header)), c.valid) << c.header;
}

TEST(ConnectRequest, Steps) {
  // 21 bytes of request line plus 8192 of filler make 8213 with no blank line, so the header never
  // completes.
  const std::string long_lf = "CONNECT x:1 HTTP/1.1\n" + std::string(8192, 'a');
  // Subtracting the 21-byte request line makes the buffer exactly 8192 bytes, the largest
  // unfinished header here that still asks for more.
  const std::string at_limit = "CONNECT x:1 HTTP/1.1\n" + std::string(8192 - 21, 'a');
  const struct {
    std::string buffer;
    // The same bytes can call for another step once input has ended: "CONN" goes from ReadMore to
    // Raw, and the over-long header from BadRequest to Raw.
    bool ended;
    Kind kind;
    // Offset just past the blank line: 20 bytes of request line plus 4 of line ends give 24, where
    // "head" begins.
    std::size_t header_end;
  } cases[] = {
      {"", true, Kind::Nothing, 0},
      {"CONN", true, Kind::Raw, 0},
      {"CONN", false, Kind::ReadMore, 0},
      {"C", false, Kind::ReadMore, 0},
      {"GET / HTTP/1.1\r\n\r\n", false, Kind::Raw, 0},
      {"CONNECT", false, Kind::ReadMore, 0},
      {"CONNECTX", false, Kind::Raw, 0},
      {"CONNECT x:1 HTTP/1.1\r\n\r\nhead", false, Kind::Connect, 24},
      {"CONNECT x:1 HTTP/1.1\r\n\r\n", false, Kind::Connect, 24},
      {"CONNECT x:1 HTTP/2\r\n\r\n", false, Kind::BadRequest, 0},
      {"CONNECT x:1 HTTP/1.1\r\nA: b\r\n", false, Kind::ReadMore, 0},
      {at_limit, false, Kind::ReadMore, 0},
      {long_lf, false, Kind::BadRequest, 0},
      {long_lf, true, Kind::Raw, 0},
  };
  for (const auto& c : cases) {
    const auto step = px::next_step(bytes(c.buffer), c.ended);
    EXPECT_EQ(step.kind, c.kind) << c.buffer.substr(0, 40);
    // The zeros in the other rows are fillers and are not compared.
    if (c.kind == Kind::Connect) {
      EXPECT_EQ(step.header_end, c.header_end);
    }
  }
}

TEST(ConnectRequest, ReplyLengths) {
  EXPECT_EQ(px::kEstablished.size(), 39u);
  EXPECT_EQ(px::kBadRequest.size(), 66u);
  EXPECT_EQ(px::kBadGateway.size(), 66u);
}

}  // namespace
