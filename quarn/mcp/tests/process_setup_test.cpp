/*
 * Checks the process-wide state left by set_up_process (descriptor 0, the SIGPIPE disposition, the
 * main thread's name) and the length limit on thread names.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "platform/thread/thread_name.h"
#include "quarn/mcp/run_main.h"

namespace quarn_mcp {
namespace {

TEST(ProcessSetUp, ClosedStdinBecomesDevNullSigpipeIgnoredMainNamed) {
  // Keeps the real standard input open under another number, so it can be put back on descriptor 0
  // after the test has closed it.
  const int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  ::close(0);
  set_up_process();
  char c;
  EXPECT_EQ(::read(0, &c, 1), 0) << "descriptor 0 is valid and reads end of file";
  ::dup2(saved, 0);
  ::close(saved);

  struct sigaction sa {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &sa), 0);
  EXPECT_EQ(sa.sa_handler, SIG_IGN);
  EXPECT_EQ(platform::thread::current_thread_name(), "main");

  // A write to a pipe without reader fails with EPIPE instead of ending the process.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  errno = 0;
  // Depends on set_up_process having run above: under the default SIGPIPE action this write would
  // kill the test process.
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

TEST(ThreadName, CutToFifteenBytes) {
  EXPECT_EQ(platform::thread::os_thread_name("quarn-index-writer"), "quarn-index-wri");
  EXPECT_EQ(platform::thread::os_thread_name("quarn-bg-3"), "quarn-bg-3");
  // Renaming happens on a short-lived thread so that the test runner's own thread keeps its name.
  std::thread([] {
    EXPECT_TRUE(platform::thread::set_current_thread_name("quarn-watch-callback"));
    EXPECT_EQ(platform::thread::current_thread_name(), "quarn-watch-cal");
  }).join();
}

}  // namespace
}  // namespace quarn_mcp
