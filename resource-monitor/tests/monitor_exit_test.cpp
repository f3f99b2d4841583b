// The end of the main loop: once it returns, no thread of the monitor reads the input any more, so
// the program can return from main without a reader parsing a late line while exit tears down.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "resource-monitor/command_reader.h"
#include "resource-monitor/monitor.h"
#include "resource-monitor/tests/fake_clock.h"

namespace tovanik::monitor {
namespace {

void write_text(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    ASSERT_GT(n, 0);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Fills the pipe behind `fd` until a write would block.
void fill_pipe(int fd) {
  ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
  const std::string chunk(4096, 'x');
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
}

// Whether someone takes bytes out of the full pipe behind `fd` within `ms` milliseconds.
bool pipe_drained_within(int fd, int ms) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, ms) > 0;
}

TEST(MonitorExit, NoReaderIsLeftOnTheInputAfterTheLoopReturns) {
  // Each case: what the host writes before the loop ends it (the input stays open afterwards).
  const std::string shutdown = "{\"version\":3,\"type\":\"shutdown\"}\n";
  std::string behind = shutdown;
  // More lines behind the shutdown than the queue holds: the reader is parsing one of them, or
  // waiting to queue it, when the loop returns.
  for (std::size_t i = 0; i < 2 * kCommandQueueCapacity; ++i)
    behind += "{\"version\":3,\"type\":\"sampleNow\",\"requestId\":\"late\"}\n";
  const std::string cases[] = {shutdown, behind};
  auto reader = platform::proc::make_system_process_reader();
  for (const std::string& input : cases) {
    SCOPED_TRACE(input);
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(out, 0);
    testing::FakeClock clock;
    MonitorEnvironment env;
    env.input_fd = in[0];
    env.output_fd = out;
    env.reader = reader.get();
    env.clock = &clock;
    env.hello = HelloInfo{1, "linux", "x86_64"};
    write_text(in[1], input);

    ASSERT_TRUE(run_monitor(env).has_value());

    // A reader still blocked on the input would take what arrives now.
    fill_pipe(in[1]);
    EXPECT_FALSE(pipe_drained_within(in[1], 300)) << "a reader thread outlived the main loop";
    ::close(in[1]);
    ::close(in[0]);
    ::close(out);
  }
}

}  // namespace
}  // namespace tovanik::monitor
