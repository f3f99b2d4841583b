/*
 * Counts environments under one mutex, so that the first to enter starts the threads and the last
 * to leave stops and joins them while others wait. The io_context outlives each stop and keeps its
 * queue, and a non-empty thread list is what marks the run time as running.
 */
#include "transport/node/runtime.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread/start.h"

namespace tovanik::transport::node {

struct RunTime::State {
  explicit State(std::size_t n) : thread_count(std::max<std::size_t>(n, 1)) {}

  const std::size_t thread_count;
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>(static_cast<int>(thread_count));
  mutable std::mutex mutex;
  std::size_t environments = 0;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;

  void start() {
    // After a stop, `run()` would return at once until this resets the io_context.
    io->restart();
    // Keeps `run()` from returning while no handler is queued.
    work.emplace(io->get_executor());
    for (std::size_t i = 0; i < thread_count; ++i) {
      threads.push_back(platform::thread::start_thread("tovanik-rt-" + std::to_string(i), [this] { io->run(); }));
    }
  }

  void stop() {
    work.reset();
    io->stop();
    for (auto& t : threads) t.join();
    threads.clear();
  }
};

// Half the hardware threads, held to 2..4: 6 gives 3, 16 gives 4, and an unknown count (0) gives
// 2.
RunTime& RunTime::process() {
  // Never destroyed: executors of endpoints and tasks may outlive every environment.
  static RunTime* const instance =
      new RunTime(std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 4));
  return *instance;
}

RunTime::RunTime(std::size_t threads) : state_(new State(threads)) {}

RunTime::~RunTime() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->threads.empty()) state_->stop();
  }
  // The mutex lives in the state, so the lock's block ends before this.
  delete state_;
}

std::size_t RunTime::enter() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->environments++ == 0) state_->start();
  return state_->environments;
}

std::size_t RunTime::leave() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Keeps an extra leave from wrapping the unsigned count.
  if (state_->environments == 0) return 0;
  if (--state_->environments == 0) state_->stop();
  return state_->environments;
}

bool RunTime::running() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return !state_->threads.empty();
}

asio::any_io_executor RunTime::executor() const { return state_->io->get_executor(); }

}  // namespace tovanik::transport::node
