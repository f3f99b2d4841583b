// A `Processes` for tests that fails chosen steps and passes everything else to the real one.
//
// A fault is an errno: every spawn meets it at its step until it is cleared (0). The exec fault is met in
// the child, in place of running the program, so it travels back through the real report pipe and the
// real collection of the failed child. `spawns()` counts the spawns tried (the report pipe is their first
// step) and `collections()` the children handed to a background thread, so a test can tell "not tried"
// from "tried and failed".
//
// Thread-safety: the faults and the count are atomics (the exec fault is read in the child between fork
// and exec, where no lock may be taken); any thread may set them.
#pragma once

#include <atomic>
#include <cstddef>

#include "platform/process/processes.h"

namespace platform::process {

class FaultInjectingProcesses : public Processes {
 public:
  void fail_open_null(int error) { open_null_ = error; }
  void fail_pipe(int error) { pipe_ = error; }
  void fail_fork(int error) { fork_ = error; }
  void fail_exec(int error) { exec_ = error; }
  void fail_try_wait(int error) { try_wait_ = error; }
  void fail_background(int error) { background_ = error; }
  std::size_t spawns() const { return spawns_; }
  // Calls of collect_in_background, failed or not.
  std::size_t collections() const { return collections_; }

  std::expected<std::optional<ExitStatus>, int> try_wait(Pid pid) noexcept override {
    if (const int e = try_wait_) return std::unexpected(e);
    return Processes::try_wait(pid);
  }
  std::expected<void, int> collect_in_background(Pid pid, std::string_view thread_name) override {
    ++collections_;
    if (const int e = background_) return std::unexpected(e);
    return Processes::collect_in_background(pid, thread_name);
  }

 protected:
  int open_null() noexcept override {
    if (const int e = open_null_) return -e;
    return Processes::open_null();
  }
  int make_pipe(int (&fds)[2]) noexcept override {
    ++spawns_;  // the first step of every spawn
    if (const int e = pipe_) return -e;
    return Processes::make_pipe(fds);
  }
  Pid fork_process() noexcept override {
    if (const int e = fork_) return -e;
    return Processes::fork_process();
  }
  int exec(const char* program, char* const* argv, char* const* envp) noexcept override {
    if (const int e = exec_) return e;
    return Processes::exec(program, argv, envp);
  }

 private:
  std::atomic<int> open_null_{0}, pipe_{0}, fork_{0}, exec_{0}, try_wait_{0}, background_{0};
  std::atomic<std::size_t> spawns_{0}, collections_{0};
};

}  // namespace platform::process
