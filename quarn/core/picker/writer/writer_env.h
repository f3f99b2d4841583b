// What the index writer reaches outside its own thread: the clock its rescan schedule reads, the pool that
// runs scan and post-scan jobs, and the way its thread is started. The defaults are the real ones; tests
// replace them to drive the writer deterministically (a settable clock, jobs captured instead of run, a
// thread start that fails).
// Thread-safety: an environment is set on a shared state before its writer starts and read-only afterwards.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace quarn_search {

struct ScanJob;
struct PostScanJob;

class WriterClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~WriterClock() = default;
  virtual TimePoint now() const = 0;
};

class ScanJobs {
 public:
  virtual ~ScanJobs() = default;
  // Queue the job without waiting; its outcome reaches the writer as commands.
  virtual void queue_scan(ScanJob job) = 0;
  virtual void spawn_post_scan(PostScanJob job) = 0;
};

struct WriterEnv {
  std::shared_ptr<const WriterClock> clock;
  std::shared_ptr<ScanJobs> jobs;
  // Starts a detached thread named "quarn-index-writer" running `body`; an error text when it cannot.
  std::function<std::expected<void, std::string>(std::function<void()> body)> start_thread;
};

// The steady clock, the background pool and a real detached thread.
WriterEnv default_writer_env();

}  // namespace quarn_search
