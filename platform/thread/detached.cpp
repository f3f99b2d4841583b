#include "platform/thread/detached.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/thread/start.h"

namespace platform::thread {

namespace {

struct Count {
  std::mutex mu;
  std::condition_variable ended;
  std::size_t running = 0;
};

// Never freed: a thread may end while the process destroys its static objects.
Count& count() {
  static Count* const c = new Count();
  return *c;
}

void finished() {
  Count& c = count();
  {
    std::lock_guard<std::mutex> g(c.mu);
    --c.running;
  }
  c.ended.notify_all();
}

}  // namespace

void start_detached(std::string name, std::function<void()> body) {
  Count& c = count();
  {
    std::lock_guard<std::mutex> g(c.mu);
    ++c.running;
  }
  try {
    start_thread(std::move(name), [body = std::move(body)]() mutable {
      {
        std::function<void()> run = std::move(body);
        run();
      }  // what the body held is released before the thread counts as ended
      finished();
    }).detach();
  } catch (...) {
    finished();
    throw;
  }
}

std::size_t detached_running() {
  Count& c = count();
  std::lock_guard<std::mutex> g(c.mu);
  return c.running;
}

bool wait_detached(std::chrono::milliseconds limit) {
  Count& c = count();
  std::unique_lock<std::mutex> lk(c.mu);
  return c.ended.wait_for(lk, limit, [&] { return c.running == 0; });
}

}  // namespace platform::thread
