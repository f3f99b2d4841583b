/*
 * Walks one socket pair through the three answers of input_waiting: nothing yet, a byte waiting,
 * and the end of input.
 */
#include "platform/net/stream_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace platform::net {
namespace {

TEST(StreamSocket, InputWaitingTellsBytesFromTheEndFromNothingYet) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  EXPECT_EQ(input_waiting(fds[0]), std::unexpected(EAGAIN));
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  EXPECT_EQ(input_waiting(fds[0]), true);
  EXPECT_EQ(input_waiting(fds[0]), true);  // looked at, not taken
  char byte;
  ASSERT_EQ(::read(fds[0], &byte, 1), 1);
  ASSERT_TRUE(shut_down(fds[1], Direction::send));
  // The byte had to be read first: while it was waiting, the answer would still be true after the
  // shutdown.
  EXPECT_EQ(input_waiting(fds[0]), false);
  EXPECT_EQ(shut_down(-1, Direction::both), std::unexpected(EBADF));
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace platform::net
