/*
 * Runs the signal-safe `write_all` against a real pipe and against descriptors that refuse writes,
 * checking its bool result and the errno it leaves.
 */
#include "platform/io/write_all.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace platform::io {
namespace {

TEST(WriteAll, WritesMoreThanOnePipeBufferInPieces) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string sent(1 << 20, '\0');  // far above the pipe's capacity: the writes come back partial
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
  std::string received;
  // Drains the pipe while the main thread writes; its loop ends when read returns 0, after the
  // write end is closed.
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) received.append(buf, static_cast<std::size_t>(n));
  });
  EXPECT_TRUE(write_all(fds[1], sent));
  // An empty string succeeds without any write call.
  EXPECT_TRUE(write_all(fds[1], ""));
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(received, sent);
}

TEST(WriteAll, ReportsAFailedWrite) {
  // Cleared first, so that EBADF can only come from this call.
  errno = 0;
  EXPECT_FALSE(write_all(-1, "x"));
  EXPECT_EQ(errno, EBADF);
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(write_all(fd, "x"));  // not open for writing
  ::close(fd);
}

}  // namespace
}  // namespace platform::io
