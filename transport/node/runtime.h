// RunTime: the process-wide asynchronous run time of the Node-API module, one io_context served by
// a few named threads, shared by every host environment that loaded the module.
//
// Contract
// - `enter()` counts one more environment and starts the threads when none run; `leave()` counts one
//   less and, at zero, stops the io_context and joins the threads before it returns. A later
//   `enter()` starts them again on the same io_context (its queued handlers then run).
// - `enter()` and `leave()` are serialised: a second environment entering while the first one is
//   still starting waits until the threads run.
// - The io_context is never destroyed: executors handed out stay valid for the life of the process,
//   also while the threads are stopped (work posted then waits for the next start).
// - `leave()` must not be called from a run-time thread (it joins them).
// Thread-safety: every member may be called from any thread.
#pragma once

#include <asio/any_io_executor.hpp>

#include <cstddef>

namespace tovanik::transport::node {

class RunTime {
 public:
  // The one instance of the process, with `threads` threads (at least 1).
  static RunTime& process();

  explicit RunTime(std::size_t threads);
  ~RunTime();
  RunTime(const RunTime&) = delete;
  RunTime& operator=(const RunTime&) = delete;

  // Returns the environment count after the change.
  std::size_t enter();
  std::size_t leave();

  bool running() const;
  asio::any_io_executor executor() const;

 private:
  struct State;
  State* state_;
};

}  // namespace tovanik::transport::node
