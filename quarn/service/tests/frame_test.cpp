// Frames over a real socket pair: the read limit at its edge, what each failure consumes, and big replies
// written whole.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "quarn/service/frame.h"
#include "quarn/service/program_reply.h"
#include "quarn/service/stream_io.h"

namespace quarn_service {
namespace {

using namespace std::string_literals;

struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = fds[0], b = fds[1];
  }
  ~SocketPair() {
    close_a();
    if (b >= 0) ::close(b);
  }
  void close_a() {
    if (a >= 0) ::close(a);
    a = -1;
  }
};

std::string prefix(std::uint32_t n) { return {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                              static_cast<char>(n >> 8), static_cast<char>(n)}; }

TEST(ReadFrame, LimitIsInclusiveAndOversizeReadsNoBody) {
  SocketPair s;
  // 16,777,216 bytes: a Close followed by padding, which the decoder ignores.
  std::string body = "\xa5" "Close";
  body.resize(16'777'216, 'p');
  std::thread writer([&] { ASSERT_TRUE(send_all(s.a, prefix(16'777'216) + body + prefix(16'777'217))); });
  BufferedReader reader(s.b);
  const auto first = read_frame(reader);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(first->kind, ProgramRequest::Kind::Close);
  writer.join();
  // The oversize length is the last thing sent and the writer stays open: reading a body would block, and
  // on a non-blocking socket would fail with an I/O error instead of TooLarge.
  ASSERT_EQ(::fcntl(s.b, F_SETFL, ::fcntl(s.b, F_GETFL) | O_NONBLOCK), 0);
  const auto second = read_frame(reader);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, FrameError::Kind::TooLarge);
  EXPECT_EQ(second.error().display(), "frame of 16777217 bytes exceeds the limit");
}

TEST(ReadFrame, MalformedFrameConsumesExactlyItselfAndTheNextOneReads) {
  SocketPair s;
  ASSERT_TRUE(send_all(s.a, prefix(0) + prefix(1) + "\x07" + prefix(6) + "\xa5" "Close" + prefix(2) + "\xa5"));
  s.close_a();
  BufferedReader reader(s.b, 3);  // a tiny buffer, so frames straddle reads
  const auto empty = read_frame(reader);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().display(),
            "malformed frame: IO error while reading marker: failed to fill whole buffer");
  EXPECT_EQ(read_frame(reader)->kind, ProgramRequest::Kind::IsScanning);
  EXPECT_EQ(read_frame(reader)->kind, ProgramRequest::Kind::Close);
  const auto cut = read_frame(reader);  // the stream ends inside the body
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind, FrameError::Kind::Io);
  EXPECT_EQ(cut.error().display(), "unexpected end of file");
}

TEST(ReadFrame, StreamEndingInsideTheLengthIsClosed) {
  for (const std::string& sent : {""s, "\x00\x00"s}) {
    SocketPair s;
    ASSERT_TRUE(send_all(s.a, sent));
    s.close_a();
    BufferedReader reader(s.b);
    const auto r = read_frame(reader);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, FrameError::Kind::Closed);
    EXPECT_EQ(r.error().display(), "connection closed");
  }
}

TEST(WriteProgramReplyFrame, TwentyMegabyteReplyIsWrittenWhole) {
  GrepResult big;
  GrepHit hit;
  hit.line_content.assign(1000, 'x');
  big.matches.assign(20'000, hit);
  const auto expected = encode_program_reply_frame(big);
  ASSERT_TRUE(expected.has_value());
  ASSERT_GT(expected->size(), 20'000'000u);
  SocketPair s;
  std::string received;
  std::thread reader([&] {
    char buf[1 << 16];
    for (ssize_t n; (n = ::read(s.b, buf, sizeof buf)) > 0;) received.append(buf, static_cast<std::size_t>(n));
  });
  ASSERT_TRUE(write_program_reply_frame(s.a, big));
  s.close_a();
  reader.join();
  EXPECT_TRUE(received == *expected);
  // A request reader with the 16 MiB limit refuses it.
  SocketPair again;
  ASSERT_TRUE(send_all(again.a, received.substr(0, 4)));
  BufferedReader r(again.b);
  EXPECT_EQ(read_frame(r).error().kind, FrameError::Kind::TooLarge);
}

TEST(WriteProgramReplyFrame, WriteErrorsComeBack) {
  SocketPair s;
  ::close(s.b);
  s.b = -1;
  const auto r = write_program_reply_frame(s.a, DoneReply{});  // no SIGPIPE: the error comes back
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, EPIPE);
}

}  // namespace
}  // namespace quarn_service
