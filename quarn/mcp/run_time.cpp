#include "quarn/mcp/run_time.h"

#include <condition_variable>
#include <system_error>

#include "platform/thread/start.h"

namespace quarn_mcp {

std::expected<std::unique_ptr<RunTime>, std::string> RunTime::build(Flavour flavour) {
  std::unique_ptr<RunTime> rt(new RunTime(flavour));
  if (flavour == Flavour::MultiThread) {
    const std::size_t n = std::max(2u, std::thread::hardware_concurrency());
    try {
      for (std::size_t i = 0; i < n; ++i)
        rt->workers_.push_back(platform::thread::start_thread("quarn-rt-worker", [io = &rt->io_] { io->run(); }));
    } catch (const std::system_error& e) {
      rt->shutdown(std::chrono::seconds(1));
      return std::unexpected(std::string(e.what()));
    }
  }
  return rt;
}

RunTime::~RunTime() {
  if (!shut_down_) shutdown(std::chrono::seconds(1));
}

asio::thread_pool& RunTime::blocking() {
  std::call_once(blocking_once_, [this] { blocking_ = std::make_unique<asio::thread_pool>(8); });
  return *blocking_;
}

bool RunTime::shutdown(std::chrono::milliseconds limit) {
  if (shut_down_) return true;
  shut_down_ = true;
  guard_.reset();
  io_.stop();
  // Neither std::thread's join nor asio's pool join has a time limit, and a thread can stall in its own
  // exit (the allocator's per-thread clean-up): join on a helper thread and give up waiting after
  // `limit`, so the process still ends. The helper is not joined either: once it has said it is done it
  // only lets go of what it holds.
  auto workers = std::make_shared<std::vector<std::thread>>(std::move(workers_));
  workers_.clear();
  asio::thread_pool* pool = blocking_.get();
  auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto done = std::make_shared<bool>(false);
  platform::thread::start_detached("quarn-rt-join", [workers, pool, state, done] {
    for (auto& w : *workers)
      if (w.joinable()) w.join();
    if (pool) {
      pool->stop();
      pool->join();
    }
    std::lock_guard<std::mutex> g(state->first);
    *done = true;
    state->second.notify_all();
  });
  std::unique_lock<std::mutex> lk(state->first);
  const bool finished = state->second.wait_for(lk, limit, [&] { return *done; });
  lk.unlock();
  if (finished) {
    blocking_.reset();
  } else {
    // Still in use by the abandoned threads; the process is about to end. Kept reachable on purpose.
    static auto* abandoned = new std::vector<std::unique_ptr<asio::thread_pool>>();
    if (blocking_) abandoned->push_back(std::move(blocking_));
  }
  return finished;
}

}  // namespace quarn_mcp
