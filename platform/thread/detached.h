// Detached threads the process keeps count of.
//
// A thread whose work ends soon after its owner lets go of it (a worker told to stop, a loop whose channel
// closed) is started with `start_detached` rather than `start_thread(...).detach()` (start.h). Nothing joins
// it, but the process can wait until every such thread has ended (`wait_detached`) before its static objects
// are destroyed, so that no thread is still running (logging, reading a process-wide setting) while they are.
// Threads that live as long as the process (pools, a log writer, a reaper of a child process) are not
// counted: they are started with `start_thread`.
//
// A counted thread has ended once its body has returned and everything the body held was destroyed.
// Thread-safety: every function may be called from any thread; the count is never destroyed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace platform::thread {

// Runs `body` on a new detached thread named `name` (as start.h names threads). Throws std::system_error
// when no thread can be started (as std::thread does); `body` is then not run.
void start_detached(std::string name, std::function<void()> body);

// Threads started by `start_detached` that have not ended yet.
std::size_t detached_running();

// Waits until no thread started by `start_detached` is running; false when `limit` passed first.
bool wait_detached(std::chrono::milliseconds limit);

}  // namespace platform::thread
