/*
 * Assembles the real surroundings of an index writer: a steady clock, jobs sent to the background
 * pool and a detached thread to run on. The watcher starter and the change intake are process-wide
 * slots behind one mutex. `default_writer_env` copies what they hold at that moment, so anything
 * installed later does not reach an environment already made.
 */
#include "quarn/core/picker/writer/writer_env.h"

#include <mutex>
#include <system_error>
#include <thread>

#include "platform/thread/detached.h"
#include "quarn/core/picker/writer/change_intake.h"
#include "quarn/core/picker/scan.h"
#include "quarn/core/pool/parallelism.h"

namespace quarn_search {

namespace {

class SteadyClock final : public WriterClock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

class PoolJobs final : public ScanJobs {
 public:
  void queue_scan(ScanJob job) override {
    // The closure is `mutable` because it owns the job and moves it out when it runs.
    parallelism::background_pool().spawn(
        [job = std::move(job)]() mutable { file_picker::background_scan_job(std::move(job)); });
  }
  void spawn_post_scan(PostScanJob job) override { scan::spawn_post_scan(std::move(job)); }
};

std::mutex g_starter_mu;
StartWatcher g_starter;
std::shared_ptr<ChangeIntake> g_intake;

}  // namespace

void set_watcher_starter(StartWatcher starter) {
  std::lock_guard l(g_starter_mu);
  g_starter = std::move(starter);
}

void set_change_intake(std::shared_ptr<ChangeIntake> intake) {
  std::lock_guard l(g_starter_mu);
  g_intake = std::move(intake);
}

std::shared_ptr<ChangeIntake> change_intake() {
  std::lock_guard l(g_starter_mu);
  return g_intake;
}

StartWatcher watcher_starter() {
  // The caller gets a copy, so the starter is run without this lock held.
  std::lock_guard l(g_starter_mu);
  return g_starter;
}

WriterEnv default_writer_env() {
  WriterEnv env;
  env.clock = std::make_shared<SteadyClock>();
  env.jobs = std::make_shared<PoolJobs>();
  env.start_thread = [](std::function<void()> body) -> std::expected<void, Error> {
    // Only `std::system_error` becomes an error value; other exceptions pass through.
    try {
      platform::thread::start_detached("quarn-index-writer", std::move(body));
      return {};
    } catch (const std::system_error& e) {
      return std::unexpected(Error::ThreadStart{IoError::from_system_error(e)});
    }
  };
  env.start_watcher = watcher_starter();
  env.intake = change_intake();
  return env;
}

}  // namespace quarn_search
