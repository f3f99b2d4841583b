// Child processes behind one seam: starting a program as a child, waiting for it, and handing a child that
// is no longer watched to a thread that collects its exit.
//
// `Processes` is the real thing: every member makes the system calls. A test derives from it and overrides
// the steps it wants to fail (the report pipe, the null device, fork, the program's exec in the child) or
// the waits, passing the rest on (fault_injection.h). Code that takes a `Processes*` treats null as
// `system()`.
//
// Starting (`spawn`): the child gets the given standard streams (the null device where none is given), a
// session of its own when asked (a terminal's Ctrl-C for the parent spares it), the given working
// directory, exactly the given environment, and every descriptor from 3 up marked close-on-exec before its
// program runs, so it inherits nothing but its three standard streams. The program path is executed as it
// is (no search of PATH). `spawn` returns once the program runs: a pipe that exec closes tells the parent,
// and any failure on the way (the pipe, the null device, fork, a step in the child, exec itself: ENOENT,
// EACCES, ETXTBSY) comes back as that step's errno, with the failed child already collected and no
// descriptor of the call left open.
//
// Waiting: `try_wait` never blocks; `wait` blocks (an interrupted wait is repeated). Once either has seen
// the exit, the child is gone: the id may be reused and a further wait fails (ECHILD).
// `collect_in_background` starts a detached thread that waits for the child and ends with it. That thread
// is not one of platform/thread's counted threads: it lives as long as the child, which may outlive
// everything else in the process.
//
// Errors are errno values (positive). Thread safety: `system()` is stateless and may be used from any
// thread; between fork and exec the child runs only async-signal-safe code, so a subclass's step
// overrides must be async-signal-safe (no locks, no allocation).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/exit_status.h"

namespace platform::process {

using Pid = std::int32_t;

// What a child is started with.
struct Command {
  std::string program;                   // the file executed
  std::vector<std::string> arguments;    // the whole argument vector, its first entry included
  std::vector<std::string> environment;  // NAME=VALUE entries: the child's whole environment
  // Descriptors of the parent that become the child's standard input, output and error; -1: the null
  // device. Give descriptors from 3 up (they are duplicated onto 0, 1 and 2 in that order).
  int standard_input = -1;
  int standard_output = -1;
  int standard_error = -1;
  std::string working_directory{};  // empty: the parent's
  bool new_session = false;         // setsid: no controlling terminal, no job-control signals of the parent's
};

class Processes {
 public:
  virtual ~Processes() = default;

  // The child's id once its program runs; the errno of the step that failed otherwise.
  std::expected<Pid, int> spawn(const Command& command);

  // The exit once the child has ended (it is then collected); nothing while it runs.
  virtual std::expected<std::optional<ExitStatus>, int> try_wait(Pid pid) noexcept;
  virtual std::expected<ExitStatus, int> wait(Pid pid) noexcept;
  // Waits for `pid` on a detached thread named `thread_name`; the errno when no thread can be started
  // (the child is then not waited for).
  virtual std::expected<void, int> collect_in_background(Pid pid, std::string_view thread_name);

 protected:
  // The steps of `spawn`, one system call each; negative errno on failure.
  virtual int open_null() noexcept;
  // Both ends close-on-exec; 0 on success.
  virtual int make_pipe(int (&fds)[2]) noexcept;
  // The child's id in the parent, 0 in the child.
  virtual Pid fork_process() noexcept;
  // In the child: runs the program; returns only when that fails, with the errno. Async-signal-safe.
  virtual int exec(const char* program, char* const* argv, char* const* envp) noexcept;
  virtual void close(int fd) noexcept;
};

// The process's real children.
Processes& system() noexcept;

inline Processes& or_system(Processes* p) noexcept { return p ? *p : system(); }

// This process's environment as NAME=VALUE entries, in the order the system lists them.
std::vector<std::string> current_environment();

// The first descriptor number a child need not examine: the soft open-file limit (at most 2^31-1), or,
// when that is unknown (nothing) or unlimited, the system's per-process maximum (`system_max`, used when
// at least 1), else 1,048,576.
std::uint64_t descriptor_limit(std::optional<std::uint64_t> soft_limit, const std::function<std::int64_t()>& system_max);

}  // namespace platform::process
