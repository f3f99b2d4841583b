// The git status worker of one picker: one thread ("quarn-git-status") that keeps the index's git
// statuses and commit recency current without blocking the index writer.
//
// After each scan (`on_workspace_scan`) it runs a full refresh; between scans it refreshes the paths the
// writer reports as changed (`enqueue_paths`). Requests arriving while a refresh runs are merged: paths
// collect in one set, and a pending full refresh absorbs them. The thread starts with the first
// `on_workspace_scan`; paths enqueued before wait. It holds only a weak handle of the picker (a
// `StatusTarget`), which it upgrades for each piece of work; when that fails, or after `signal_shutdown`,
// it logs "git-status worker stopped" and ends. The repositories its refreshes open stay open on the thread
// (a `RepositoryCacheScope`) until it ends.
// Thread-safety: every member may be called from any thread. The refreshes run on the worker thread with
// the worker's lock released; a full and a per-path refresh never overlap for one worker.
#pragma once

#include <atomic>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "quarn/core/error/error.h"

namespace quarn_search {

// The refreshes of one picker, reached through a strong handle of its shared state.
class StatusRefresher {
 public:
  virtual ~StatusRefresher() = default;
  virtual std::expected<void, Error> refresh_full() = 0;
  virtual std::expected<void, Error> refresh_paths(std::vector<std::filesystem::path> paths) = 0;
};

// A weak handle of one picker's shared state.
class StatusTarget {
 public:
  virtual ~StatusTarget() = default;
  // A strong handle, or null when the shared state is gone.
  virtual std::unique_ptr<StatusRefresher> upgrade() = 0;
};

class ScmStatusWorker {
 public:
  virtual ~ScmStatusWorker() = default;
  // The first call starts the thread (a later call retries when that failed); each call that started it
  // or found it started requests a full refresh.
  virtual void on_workspace_scan(std::shared_ptr<StatusTarget> target) = 0;
  virtual void enqueue_paths(std::vector<std::filesystem::path> paths) = 0;
  virtual void request_full_rescan() = 0;
  // Forgets pending paths and a pending full refresh (a running refresh goes on).
  virtual void drop_pending() = 0;
  virtual bool is_idle() const = 0;
  virtual void signal_shutdown() = 0;
};

class GitStatusWorker final : public ScmStatusWorker, public std::enable_shared_from_this<GitStatusWorker> {
 public:
  // While `stop` is raised, new requests are refused.
  static std::shared_ptr<GitStatusWorker> make(std::shared_ptr<std::atomic<bool>> stop);

  void on_workspace_scan(std::shared_ptr<StatusTarget> target) override;
  void enqueue_paths(std::vector<std::filesystem::path> paths) override;
  void request_full_rescan() override;
  void drop_pending() override;
  bool is_idle() const override;
  void signal_shutdown() override;

  explicit GitStatusWorker(std::shared_ptr<std::atomic<bool>> stop) : stop_(std::move(stop)) {}

 private:
  struct PathHash {
    std::size_t operator()(const std::filesystem::path& p) const { return std::filesystem::hash_value(p); }
  };
  void run(std::shared_ptr<StatusTarget> target);
  bool stopped() const { return stop_ && stop_->load(std::memory_order_acquire); }

  std::shared_ptr<std::atomic<bool>> stop_;
  mutable std::mutex mu_;
  std::unordered_set<std::filesystem::path, PathHash> pending_;  // guarded by mu_
  bool full_ = false;                                            // guarded by mu_
  bool shutdown_ = false;                                        // guarded by mu_
  bool busy_ = false;                                            // guarded by mu_
  std::condition_variable cv_;
  std::atomic<bool> started_{false};
};

}  // namespace quarn_search
