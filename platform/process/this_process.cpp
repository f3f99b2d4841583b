/*
 * Wraps what a process asks or sets about itself: ids, immediate exit, standard streams, signal
 * handling and the open-file limit. An interrupt travels from the signal handler through a pipe,
 * whose write end is kept in a global, to the descriptor a caller waits on. Functions that return
 * an expected value report failure as a positive errno.
 */
#include "platform/process/this_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string_view>

#include "platform/io/io.h"

namespace platform::process {

namespace {

// A signal handler gets no context of its own, so the pipe's write end has to be reachable from
// here; -1 until a pipe exists.
int g_interrupt_write = -1;

void on_interrupt(int) {
  // The handler may run between a failed call and the check of its errno, so the value is put back
  // on the way out.
  const int saved = errno;
  const char b = 1;
  (void)platform::io::write_some(g_interrupt_write, std::string_view(&b, 1), platform::io::Kind::other);
  errno = saved;
}

}  // namespace

Pid current_id() noexcept { return static_cast<Pid>(::getpid()); }

Pid parent_id() noexcept { return static_cast<Pid>(::getppid()); }

uid_t effective_user_id() noexcept { return ::geteuid(); }

// Runs no exit handlers and flushes no buffered output.
void exit_now(int status) noexcept { ::_exit(status); }

// With one of 0 to 2 closed, the next file opened would take its number and receive output meant
// for a standard stream.
void open_missing_standard_streams() noexcept {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open() takes the lowest free descriptor, which is this one since the lower ones are valid.
      const int opened = ::open("/dev/null", O_RDWR);
      if (opened >= 0 && opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
      }
    }
  }
}

// A write to a pipe without readers then fails with EPIPE and does not end the process. Programs
// started by exec inherit the setting.
void ignore_broken_pipe() noexcept { ::signal(SIGPIPE, SIG_IGN); }

std::expected<int, int> interrupt_descriptor() noexcept {
  int fds[2];
  // Non-blocking matters at both ends: a full pipe must not stall the thread the handler
  // interrupted, and a reader finds out at once that nothing is there.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(errno);
  // Set before the handler is installed, so that a SIGINT arriving right afterwards has a pipe to
  // write to.
  g_interrupt_write = fds[1];
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(SIGINT, &sa, nullptr) != 0) {
    // Kept first, because the closes below may change errno.
    const int error = errno;
    g_interrupt_write = -1;
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(error);
  }
  return fds[0];
}

bool process_exists(Pid pid) noexcept {
  if (pid <= 0) return false;  // 0 and negative ids name process groups
  // Signal 0 delivers nothing and only checks. EPERM means that the process exists but may not be
  // signalled by this user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::expected<OpenFileLimit, int> open_file_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(errno);
  return OpenFileLimit{limit.rlim_cur, limit.rlim_max};
}

std::expected<void, int> set_open_file_soft_limit(std::uint64_t soft) noexcept {
  rlimit limit{};
  // The current pair is read first so that the hard limit is written back unchanged. A `soft`
  // above it makes setrlimit fail with EINVAL.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(errno);
  limit.rlim_cur = static_cast<rlim_t>(soft);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace platform::process
