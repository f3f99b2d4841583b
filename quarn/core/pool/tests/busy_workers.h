// Test support: holds every worker of a pool busy, so a test can show what a call does without them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "quarn/core/pool/thread_pool.h"

namespace quarn_search {

// Holds every worker of `pool` from construction until `release` (or destruction).
class BusyWorkers {
 public:
  explicit BusyWorkers(ThreadPool& pool) : pool_(pool) {
    pool.broadcast([this](std::size_t) {
      std::unique_lock lk(mu_);
      ++held_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return released_; });
      --held_;
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return held_ == pool_.thread_count(); });
  }
  ~BusyWorkers() { release(); }
  // Returns once every worker has left the hold.
  void release() {
    std::unique_lock lk(mu_);
    released_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return held_ == 0; });
  }

 private:
  ThreadPool& pool_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t held_ = 0;
  bool released_ = false;
};

}  // namespace quarn_search
