/*
 * Starts child processes and collects their exits. `spawn` lays out what the child needs, then
 * forks; the child arranges its streams, session and directory and execs, while the parent blocks
 * on a report pipe until it reads an errno or the end of the file. The null device, pipe and fork
 * steps return a negative errno, which `spawn` turns positive for its caller; `exec` returns it
 * positive. A child's exit can be collected only once, whether by `wait`, by `try_wait` or by the
 * background thread.
 */
#include "platform/process/processes.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <system_error>
#include <thread>

#include "platform/thread/start.h"

extern char** environ;

namespace platform::process {

namespace {

// A file that cannot be read or parsed gives 0, which `descriptor_limit` takes as unknown.
std::int64_t nr_open() {
  std::ifstream in("/proc/sys/fs/nr_open");
  std::int64_t v = 0;
  if (in >> v) return v;
  return 0;
}

std::uint64_t open_descriptor_limit() {
  rlimit rl{};
  std::optional<std::uint64_t> soft;
  // On failure `soft` stays empty, which sends `descriptor_limit` to the system maximum instead of
  // a limit of 0.
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) soft = rl.rlim_cur;
  return descriptor_limit(soft, nr_open);
}

// Everything the child reads, laid out before fork: after it, only async-signal-safe calls.
struct ChildPlan {
  int in, out, err;
  int report;
  const char* directory;  // null: stay
  bool new_session;
  std::uint64_t limit;
  // These pointers borrow from the command and from vectors in `spawn`'s frame; the child's copy
  // of that memory keeps them valid until exec.
  const char* program;
  char* const* argv;
  char* const* envp;
};

// Marks the descriptors and does not close them, because the report pipe has to stay usable until
// exec succeeds.
void mark_close_on_exec(std::uint64_t limit) noexcept {
#ifdef SYS_close_range
  // One call covers every descriptor from 3 up. A kernel without the call or the flag returns an
  // error, and the loop below does the work one descriptor at a time.
  if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) == 0) return;
#endif
  for (std::uint64_t fd = 3; fd < limit; ++fd) {
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    // A number with no open descriptor fails here and is passed over; gaps do not end the loop.
    if (flags < 0 || (flags & FD_CLOEXEC)) continue;
    ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

std::uint64_t descriptor_limit(std::optional<std::uint64_t> soft_limit, const std::function<std::int64_t()>& system_max) {
  if (!soft_limit || *soft_limit == RLIM_INFINITY || *soft_limit == 9'223'372'036'854'775'807ull) {
    const std::int64_t v = system_max ? system_max() : 0;
    return v >= 1 ? static_cast<std::uint64_t>(v) : 1'048'576;
  }
  // The cap keeps each number the loop visits within an int: a soft limit of 2^40 becomes
  // 2147483647.
  return std::min<std::uint64_t>(*soft_limit, INT_MAX);
}

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::expected<Pid, int> Processes::spawn(const Command& command) {
  // Both vectors are filled before the fork. In the child of a threaded process the allocator's
  // lock may be held by a thread that no longer exists, so nothing may allocate there.
  std::vector<char*> argv, envp;
  // execve does not write through these pointers; its signature predates const.
  for (const auto& a : command.arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : command.environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::uint64_t limit = open_descriptor_limit();

  int report[2];
  if (const int r = make_pipe(report); r < 0) return std::unexpected(-r);
  int null_fd = -1;
  if (command.standard_input < 0 || command.standard_output < 0 || command.standard_error < 0) {
    // One null descriptor serves all the streams that were not given.
    null_fd = open_null();
    if (null_fd < 0) {
      close(report[0]);
      close(report[1]);
      return std::unexpected(-null_fd);
    }
  }
  const auto close_null = [&] {
    if (null_fd >= 0) close(null_fd);
  };
  const auto stream = [&](int fd) { return fd >= 0 ? fd : null_fd; };
  const ChildPlan plan{stream(command.standard_input), stream(command.standard_output),
                       stream(command.standard_error), report[1],
                       command.working_directory.empty() ? nullptr : command.working_directory.c_str(),
                       command.new_session, limit, command.program.c_str(), argv.data(), envp.data()};

  const Pid pid = fork_process();
  if (pid < 0) {
    close_null();
    close(report[0]);
    close(report[1]);
    return std::unexpected(-pid);
  }
  // The child never leaves this block: each path ends in a successful exec or in `fail`, which
  // exits.
  if (pid == 0) {
    // An int is far below the size up to which pipe writes are atomic, so the parent reads a whole
    // errno or none. `_exit` skips exit handlers and buffered output, which belong to the parent.
    auto fail = [&](int err) {
      (void)!::write(plan.report, &err, sizeof err);
      ::_exit(127);
    };
    // The copies made by dup2 do not carry close-on-exec, so the program keeps its streams even
    // when the parent opened them with that flag.
    if (::dup2(plan.in, 0) < 0 || ::dup2(plan.out, 1) < 0 || ::dup2(plan.err, 2) < 0) fail(errno);
    if (plan.new_session && ::setsid() < 0) fail(errno);
    // Comes before exec, so a relative program path is resolved against the new directory.
    if (plan.directory != nullptr && ::chdir(plan.directory) < 0) fail(errno);
    mark_close_on_exec(plan.limit);
    // The report pipe is close-on-exec: a successful exec closes it, which the parent reads as success.
    fail(exec(plan.program, plan.argv, plan.envp));
  }
  close_null();
  // The parent's own write end must go before the read; with it open, the end of the file would
  // never come and a successful start would block here.
  close(report[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  // A full int means a step failed in the child, which is exiting and is collected here. The end
  // of the file gives n == 0: exec closed the pipe and the program runs.
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    (void)wait(pid);
    return std::unexpected(child_errno);
  }
  return pid;
}

std::expected<std::optional<ExitStatus>, int> Processes::try_wait(Pid pid) noexcept {
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r < 0) return std::unexpected(errno);
  // Success with nothing inside: the child still runs. This differs from the error above, so
  // callers have two levels to test.
  if (r == 0) return std::optional<ExitStatus>();
  return ExitStatus::from_wait_status(status);
}

std::expected<ExitStatus, int> Processes::wait(Pid pid) noexcept {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return ExitStatus::from_wait_status(status);
}

std::expected<void, int> Processes::collect_in_background(Pid pid, std::string_view thread_name) {
  try {
    // The reaper lives until the child ends, which may be never: detached, and not counted.
    platform::thread::start_thread(std::string(thread_name), [pid] {
      // The status is dropped. Only an interrupted wait is repeated; an error such as ECHILD ends
      // the thread.
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().value());
  }
  return {};
}

int Processes::open_null() noexcept {
  int fd;
  do {
    fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? -errno : fd;
}

int Processes::make_pipe(int (&fds)[2]) noexcept { return ::pipe2(fds, O_CLOEXEC) == 0 ? 0 : -errno; }

Pid Processes::fork_process() noexcept {
  const pid_t pid = ::fork();
  return pid < 0 ? -errno : pid;
}

int Processes::exec(const char* program, char* const* argv, char* const* envp) noexcept {
  ::execve(program, argv, envp);
  // execve returns only when it fails, so errno is its own.
  return errno;
}

void Processes::close(int fd) noexcept { ::close(fd); }

Processes& system() noexcept {
  static Processes* const real = new Processes();  // never destroyed: a late child's owner may still ask
  return *real;
}

}  // namespace platform::process
