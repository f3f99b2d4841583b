/*
 * Compares the ids with the kernel's own answers and follows SIGINT from the handler through the
 * pipe to a reader. The handler is process-wide, so the test puts the default action back when it
 * is done.
 */
#include "platform/process/this_process.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/io/io.h"

namespace platform::process {
namespace {

TEST(ThisProcess, IdsAreTheKernels) {
  EXPECT_EQ(current_id(), ::getpid());
  EXPECT_EQ(parent_id(), ::getppid());
}

// Each SIGINT puts one byte into the interrupt descriptor, which never blocks a reader.
TEST(ThisProcess, InterruptDescriptorTurnsReadableOnEverySigint) {
  auto fd = interrupt_descriptor();
  ASSERT_TRUE(fd) << fd.error();
  char buf[8];
  // Nothing has been raised yet: the empty pipe answers EAGAIN and does not wait.
  EXPECT_EQ(platform::io::read_some(*fd, buf, sizeof buf), std::unexpected(EAGAIN));
  ASSERT_EQ(::raise(SIGINT), 0);
  ASSERT_EQ(::raise(SIGINT), 0);
  platform::io::Watched w{*fd, platform::io::event::readable, 0};
  ASSERT_EQ(platform::io::wait_ready(std::span(&w, 1), 5000), 1);
  EXPECT_TRUE(w.got & platform::io::event::readable);
  // `raise` returns only after the handler has run, so both bytes are already in the pipe.
  EXPECT_EQ(platform::io::read_some(*fd, buf, sizeof buf), 2u);
  ::signal(SIGINT, SIG_DFL);
  ::close(*fd);
}

}  // namespace
}  // namespace platform::process
