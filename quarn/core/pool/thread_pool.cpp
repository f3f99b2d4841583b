/*
 * Runs jobs on worker threads that take work from their own queue, from a shared injector queue,
 * or from each other. push stores a job and then notify_work raises epoch_, the counter idle
 * threads compare before and during sleep. worker_main loops over try_run_one until the pool
 * stops, and help_until runs the same loop for a worker waiting on a scope, which keeps it useful
 * instead of blocked. Callers outside the pool wait in run_and_wait.
 */
#include "quarn/core/pool/thread_pool.h"

#include <system_error>

#include "platform/thread/alt_signal_stack.h"
#include "platform/thread/start.h"

namespace quarn_search {
namespace {

thread_local const ThreadPool* tl_pool = nullptr;
// Has meaning only while tl_pool is set: the default 0 is also a real worker's index.
thread_local std::size_t tl_index = 0;

}  // namespace

struct ThreadPool::Worker {
  std::thread thread;
  std::mutex mu;
  std::deque<Job> local;       // own jobs: pushed and popped at the back, stolen from the front
  std::deque<Job> broadcasts;  // one run of each broadcast job, only for this worker
};

ThreadPool::ThreadPool(std::size_t threads) {
  workers_.reserve(threads);
  // All slots exist before build starts the first thread, because a running worker looks into the
  // others' slots to steal.
  for (std::size_t i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>());
}

std::expected<std::unique_ptr<ThreadPool>, Error> ThreadPool::build(Options options) {
  if (options.threads == 0) options.threads = 1;
  std::unique_ptr<ThreadPool> pool(new ThreadPool(options.threads));
  // Workers copy what they need from the shared options before the build returns.
  auto shared = std::make_shared<const Options>(std::move(options));
  for (std::size_t i = 0; i < pool->workers_.size(); ++i) {
    try {
      std::string name = shared->thread_name ? shared->thread_name(i) : std::string();
      // The lambda holds its own reference to the options, so start_handler stays alive after
      // build returns.
      pool->workers_[i]->thread =
          platform::thread::start_thread(std::move(name), [p = pool.get(), i, shared] { p->worker_main(i, *shared); });
    } catch (const std::system_error& e) {
      pool->workers_.resize(i);  // the destructor joins the ones already started
      return std::unexpected(Error::ThreadStart{IoError::from_system_error(e)});
    }
  }
  return pool;
}

ThreadPool::~ThreadPool() {
  // Must be set before the wake-up. Workers test it only after finding no job, so queued work is
  // run before they exit.
  stopping_.store(true);
  notify_work(true);
  for (auto& w : workers_)
    if (w->thread.joinable()) w->thread.join();
}

bool ThreadPool::owns_current_thread() const { return tl_pool == this; }

std::optional<std::size_t> ThreadPool::current_worker_index() {
  if (tl_pool == nullptr) return std::nullopt;
  return tl_index;
}

void ThreadPool::notify_work(bool all) {
  // The epoch rises before sleepers_ is read, while a worker raises sleepers_ before it rechecks
  // the epoch. So either this call sees the sleeper or the worker sees the new epoch. Taking
  // sleep_mu_ then makes the signal wait for a worker that has checked but not yet gone to sleep.
  epoch_.fetch_add(1);
  if (sleepers_.load() == 0) return;
  { std::lock_guard<std::mutex> g(sleep_mu_); }
  if (all) {
    sleep_cv_.notify_all();
  } else {
    sleep_cv_.notify_one();
  }
}

void ThreadPool::push(Job job) {
  // A worker of a different pool counts as an outsider here; its tl_index belongs to that other
  // pool.
  if (owns_current_thread()) {
    Worker& w = *workers_[tl_index];
    std::lock_guard<std::mutex> g(w.mu);
    w.local.push_back(std::move(job));
  } else {
    std::lock_guard<std::mutex> g(injector_mu_);
    injector_.push_back(std::move(job));
  }
  // Any woken thread can take the job (workers steal), so one wake-up is enough.
  notify_work(false);
}

void ThreadPool::spawn(Job job) {
  push([job = std::move(job)]() mutable {
    try {
      job();
    } catch (...) {
      std::terminate();
    }
  });
}

void ThreadPool::broadcast(std::function<void(std::size_t)> job) {
  // All workers call this one function object, possibly at the same time, so state inside it is
  // shared between them.
  auto shared = std::make_shared<std::function<void(std::size_t)>>(std::move(job));
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    Worker& w = *workers_[i];
    std::lock_guard<std::mutex> g(w.mu);
    w.broadcasts.push_back([shared, i] {
      try {
        (*shared)(i);
      } catch (...) {
        std::terminate();
      }
    });
  }
  notify_work(true);
}

bool ThreadPool::try_run_one(std::size_t self) {
  Job job;
  {
    Worker& w = *workers_[self];
    std::lock_guard<std::mutex> g(w.mu);
    if (!w.broadcasts.empty()) {
      job = std::move(w.broadcasts.front());
      w.broadcasts.pop_front();
    } else if (!w.local.empty()) {
      // Own jobs are taken newest first, while thieves take the oldest.
      job = std::move(w.local.back());
      w.local.pop_back();
    }
  }
  if (!job) {
    std::lock_guard<std::mutex> g(injector_mu_);
    if (!injector_.empty()) {
      job = std::move(injector_.front());
      injector_.pop_front();
    }
  }
  for (std::size_t k = 1; !job && k < workers_.size(); ++k) {
    // With 4 workers, worker 2 tries 3, 0 and then 1, so thieves do not all start at the same
    // victim.
    Worker& victim = *workers_[(self + k) % workers_.size()];
    std::lock_guard<std::mutex> g(victim.mu);
    if (!victim.local.empty()) {
      job = std::move(victim.local.front());
      victim.local.pop_front();
    }
  }
  if (!job) return false;
  // Runs with no queue lock held, since the job may itself push to this worker's queue.
  job();
  return true;
}

void ThreadPool::help_until(const std::function<bool()>& finished) {
  const std::size_t self = tl_index;
  for (;;) {
    if (finished()) return;
    // Read before looking for work: a job pushed after the search changes the epoch, and the wait
    // below returns at once.
    const std::uint64_t seen = epoch_.load();
    if (try_run_one(self)) continue;
    // The last job may have finished between the first check and the epoch read. Its wake-up is
    // then already part of seen, so without this second check the worker could sleep on.
    if (finished()) return;
    sleepers_.fetch_add(1);
    {
      std::unique_lock<std::mutex> lk(sleep_mu_);
      sleep_cv_.wait(lk, [&] { return epoch_.load() != seen; });
    }
    sleepers_.fetch_sub(1);
  }
}

void ThreadPool::run_and_wait(Job job) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // The job must not throw, or done would never be set; install catches errors before they get
  // here. The lock is held through notify_one because mu and cv live on the caller's stack and
  // vanish once it sees done.
  push([&] {
    job();
    std::lock_guard<std::mutex> g(mu);
    done = true;
    cv.notify_one();
  });
  std::unique_lock<std::mutex> lk(mu);
  cv.wait(lk, [&] { return done; });
}

void ThreadPool::worker_main(std::size_t index, const Options& options) {
  // Set before the start handler, so the handler can already ask for its worker index.
  tl_pool = this;
  tl_index = index;
  platform::thread::install_alt_signal_stack();
  if (options.start_handler) options.start_handler(index);
  for (;;) {
    const std::uint64_t seen = epoch_.load();
    if (try_run_one(index)) continue;
    if (stopping_.load()) return;
    sleepers_.fetch_add(1);
    {
      std::unique_lock<std::mutex> lk(sleep_mu_);
      sleep_cv_.wait(lk, [&] { return epoch_.load() != seen || stopping_.load(); });
    }
    sleepers_.fetch_sub(1);
  }
}

void ThreadPool::Scope::record(std::exception_ptr e) {
  std::lock_guard<std::mutex> g(error_mu_);
  if (!error_) error_ = std::move(e);
}

void ThreadPool::Scope::finish_one() {
  // The scope may be destroyed as soon as the count reaches 0: take the pool first.
  ThreadPool& pool = pool_;
  // A job that spawns into its own scope raises the count before its own share is dropped (1, 2,
  // 1, 0), so 0 is not reached early. All sleepers are woken because a single wake-up could miss
  // the worker waiting for this scope.
  if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) pool.notify_work(true);
}

}  // namespace quarn_search
