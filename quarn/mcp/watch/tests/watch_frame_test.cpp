// The watch session's frame writer on an asio descriptor against the blocking `write_watch_event_frame`:
// the same bytes, also for a frame many times the socket's buffer, which the executor's non-blocking
// descriptor can only take piece by piece as the reader drains it.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "quarn/service/async_frames.h"

namespace quarn_mcp::watch {
namespace {

using quarn_service::WatchMessage;

// Everything the peer end `fd` receives until the other end closes.
std::string drain(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::string written_blocking(const WatchMessage& message) {
  int s[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
  std::thread writer([&] {
    EXPECT_TRUE(quarn_service::write_watch_event_frame(s[0], message));
    ::close(s[0]);
  });
  std::string bytes = drain(s[1]);
  writer.join();
  ::close(s[1]);
  return bytes;
}

std::string written_async(const WatchMessage& message) {
  int s[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
  asio::io_context io;
  asio::posix::stream_descriptor end(io, s[0]);
  bool ok = false;
  asio::co_spawn(io, quarn_service::write_watch_event_frame(end, message), [&](std::exception_ptr e, auto result) {
    ok = !e && result.has_value();
    end.close();
  });
  std::thread loop([&] { io.run(); });
  std::string bytes = drain(s[1]);
  loop.join();
  ::close(s[1]);
  EXPECT_TRUE(ok);
  return bytes;
}

TEST(WatchFrames, TheAsynchronousWriterSendsTheBlockingWritersBytes) {
  using Event = quarn_service::WatchEvent;
  std::vector<Event> small{Event{"a.txt", Event::Kind::Created, std::nullopt},
                           Event{"b/c.txt", Event::Kind::Renamed, std::string("b/old.txt")}};
  std::vector<Event> large;
  for (int i = 0; i < 128; ++i) {
    large.push_back(Event{std::string(4000, static_cast<char>('a' + i % 26)) + std::to_string(i), Event::Kind::Modified,
                          std::nullopt});
  }
  const std::vector<WatchMessage> messages = {
      WatchMessage{small}, WatchMessage{large},
      WatchMessage{quarn_service::ServiceError::scope("/w/d", "the directory was removed")}};
  for (const auto& message : messages) {
    const std::string blocking = written_blocking(message);
    ASSERT_GT(blocking.size(), 4u);
    EXPECT_EQ(written_async(message), blocking);
  }
  EXPECT_GT(written_blocking(messages[1]).size(), 500'000u);  // well past a socket buffer
}

}  // namespace
}  // namespace quarn_mcp::watch
