/*
 * Calls from other threads only leave marks under `mu_`, a set of paths and a flag for a full
 * refresh, and wake the single worker thread. That thread takes over all marks in one locked step
 * and runs the refresh with the lock released. `busy_` is raised in the same step that empties the
 * marks, so `is_idle` sees no gap between work taken and work running. `shutdown_` ends the loop
 * before the next piece of work, while the shared stop flag only turns new requests away.
 */
#include "quarn/core/git/status_worker.h"

#include <exception>
#include <system_error>
#include <thread>
#include <fmt/format.h>

#include "platform/thread/detached.h"
#include "quarn/core/git/repository.h"
#include "quarn/core/log/logger.h"

namespace quarn_search {

namespace {
constexpr std::string_view kTarget = "quarn_search::scm::git::worker";
constexpr std::string_view kThreadName = "quarn-git-status";
}  // namespace

std::shared_ptr<GitStatusWorker> GitStatusWorker::make(std::shared_ptr<std::atomic<bool>> stop) {
  return std::make_shared<GitStatusWorker>(std::move(stop));
}

void GitStatusWorker::on_workspace_scan(std::shared_ptr<StatusTarget> target) {
  bool expected = false;
  // Of several concurrent first calls one wins the exchange and starts the thread; the others go
  // straight on to mark the full refresh.
  if (started_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    try {
      // The captured shared pointer keeps the worker alive until `run` returns, as the detached
      // thread is not joined.
      auto body = [self = shared_from_this(), target = std::move(target)]() mutable {
        self->run(std::move(target));
      };
      platform::thread::start_detached(std::string(kThreadName), std::move(body));
    } catch (const std::system_error& e) {
      started_.store(false, std::memory_order_release);
      QLOG_ERROR(kTarget, "Failed to spawn Git status worker", {{"error", e.what()}});
      return;
    }
  }
  {
    std::lock_guard lock(mu_);
    if (stopped()) return;
    full_ = true;
  }
  cv_.notify_one();
}

void GitStatusWorker::enqueue_paths(std::vector<std::filesystem::path> paths) {
  {
    std::lock_guard lock(mu_);
    if (stopped()) return;
    for (auto& p : paths) pending_.insert(std::move(p));
  }
  cv_.notify_one();
}

void GitStatusWorker::request_full_rescan() {
  {
    std::lock_guard lock(mu_);
    if (stopped()) return;
    full_ = true;
  }
  cv_.notify_one();
}

void GitStatusWorker::drop_pending() {
  std::lock_guard lock(mu_);
  pending_.clear();
  full_ = false;
}

bool GitStatusWorker::is_idle() const {
  // Paths enqueued before the thread exists do not count as work here, since nothing would take
  // them yet.
  if (!started_.load(std::memory_order_acquire)) return true;
  std::lock_guard lock(mu_);
  if (shutdown_) return true;
  if (full_ || !pending_.empty()) return false;
  return !busy_;
}

void GitStatusWorker::signal_shutdown() {
  {
    std::lock_guard lock(mu_);
    shutdown_ = true;
  }
  cv_.notify_one();
}

void GitStatusWorker::run(std::shared_ptr<StatusTarget> target) {
  // Refreshes on this thread keep the repository open between them and read its index again only when it
  // changed.
  RepositoryCacheScope repositories;
  for (;;) {
    std::unordered_set<std::filesystem::path, PathHash> paths;
    bool full = false;
    {
      std::unique_lock lock(mu_);
      // The condition is tested before sleeping, so a mark set before the thread got here still
      // starts a round.
      cv_.wait(lock, [&] { return shutdown_ || full_ || !pending_.empty(); });
      if (shutdown_) break;
      paths.swap(pending_);
      full = full_;
      full_ = false;
      busy_ = true;
    }
    auto picker = target->upgrade();
    if (!picker) {
      std::lock_guard lock(mu_);
      busy_ = false;
      break;
    }
    if (full) {
      if (auto r = picker->refresh_full(); !r) {
        QLOG_ERROR(kTarget, fmt::format("git-status worker: full rescan failed: {}", r.error().display()));
      }
    } else if (!paths.empty()) {
      std::vector<std::filesystem::path> list(std::make_move_iterator(paths.begin()),
                                              std::make_move_iterator(paths.end()));
      if (auto r = picker->refresh_paths(std::move(list)); !r) {
        QLOG_ERROR(kTarget, fmt::format("git-status worker: path update failed: {}", r.error().display()));
      }
    }
    {
      std::lock_guard lock(mu_);
      busy_ = false;
    }
    // The strong handle goes before the next wait; an idle worker thus does not keep the picker's
    // shared state alive.
    picker.reset();
  }
  QLOG_INFO(kTarget, "git-status worker stopped");
}

}  // namespace quarn_search
