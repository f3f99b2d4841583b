/*
 * Moves log lines from any thread to a descriptor through one writer thread. write_line queues
 * under mu_ and wakes run, which takes the whole queue, lets fit_to_cap trim it and writes with
 * the lock released. run then advances written_total_, the counter flush_for waits on.
 */
#include "quarn/core/log/writer.h"

#include <thread>

#include "platform/io/io.h"
#include "platform/thread/start.h"

namespace quarn_search::log {
std::shared_ptr<NonBlockingWriter> NonBlockingWriter::start(int fd, std::size_t capacity, std::uint64_t byte_cap) {
  auto w = start_paused(fd, capacity, byte_cap);
  w->resume();
  return w;
}

std::shared_ptr<NonBlockingWriter> NonBlockingWriter::start_paused(int fd, std::size_t capacity,
                                                                   std::uint64_t byte_cap) {
  std::shared_ptr<NonBlockingWriter> w(new NonBlockingWriter(fd, capacity, byte_cap));
  // Must be set before resume, which turns it into the thread's owning reference; being weak, it
  // does not itself keep the writer alive.
  w->self_ = w;
  return w;
}

void NonBlockingWriter::resume() {
  // The thread keeps its own reference: the writer outlives every holder until the process ends.
  platform::thread::start_thread("quarn-log", [w = self_.lock()] { w->run(); }).detach();
}

void NonBlockingWriter::write_line(std::string line) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (queue_.size() >= capacity_ || full_) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(line));
    ++queued_total_;
  }
  wake_.notify_one();
}

bool NonBlockingWriter::flush_for(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  // Fixing the target now keeps lines queued during the wait from prolonging it.
  const std::uint64_t target = queued_total_;
  return drained_.wait_for(lk, timeout, [&] { return written_total_ >= target; });
}

std::size_t NonBlockingWriter::dropped() const {
  std::lock_guard<std::mutex> g(mu_);
  return dropped_;
}

std::string NonBlockingWriter::fit_to_cap(const std::deque<std::string>& batch) {
  std::string chunk;
  std::size_t kept = 0;
  if (!full_) {
    for (; kept < batch.size(); ++kept) {
      // The first line that does not fit ends the batch, even if a shorter one follows, so the
      // file holds an unbroken run of lines.
      if (bytes_written_ + chunk.size() + batch[kept].size() > byte_cap_) break;
      chunk += batch[kept];
    }
    bytes_written_ += chunk.size();
    if (kept < batch.size()) {
      // This notice is not counted in bytes_written_, so the file can end slightly past the cap.
      chunk += format_line(std::chrono::system_clock::now(), Level::Warn, "", "quarn_search::log",
                           "The log file reached its size limit; later events are not written to it",
                           {{"limit_bytes", byte_cap_}});
    }
  }
  if (kept < batch.size()) {
    std::lock_guard<std::mutex> g(mu_);
    dropped_ += batch.size() - kept;
    full_ = true;
  }
  return chunk;
}

void NonBlockingWriter::run() {
  std::deque<std::string> batch;
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(mu_);
      wake_.wait(lk, [&] { return !queue_.empty(); });
      batch.swap(queue_);
    }
    platform::io::write_all(fd_, fit_to_cap(batch));
    {
      std::lock_guard<std::mutex> g(mu_);
      // Lines dropped by fit_to_cap count too; otherwise flush_for would time out once the cap is
      // reached.
      written_total_ += batch.size();
    }
    batch.clear();
    drained_.notify_all();
  }
}

}  // namespace quarn_search::log
