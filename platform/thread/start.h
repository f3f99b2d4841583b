// Starting the programs' threads: every thread is started here and named before its body runs, so that
// a stack dump or /proc shows what each one is.
//
// - `start_thread(name, body)`: a joinable thread; its owner joins it. A thread that lives as long as the
//   process (a log writer, the reaper of a child process) is detached by its starter at once.
// - `start_detached(name, body)` (detached.h): a detached thread the process keeps count of.
// The name is cut to what the kernel keeps (thread_name.h); an empty name keeps the one inherited from the
// starting thread. Both throw std::system_error when no thread can be started; `body` is then not run.
// Thread-safety: may be called from any thread.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "platform/thread/detached.h"
#include "platform/thread/thread_name.h"

namespace platform::thread {

template <class Body>
std::thread start_thread(std::string name, Body&& body) {
  return std::thread([name = std::move(name), body = std::forward<Body>(body)]() mutable {
    if (!name.empty()) set_current_thread_name(name);
    std::invoke(body);
  });
}

}  // namespace platform::thread
