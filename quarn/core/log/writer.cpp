#include "quarn/core/log/writer.h"

#include <thread>

#include "platform/io/write_all.h"
#include "platform/thread/thread_name.h"

namespace quarn_search::log {
std::shared_ptr<NonBlockingWriter> NonBlockingWriter::start(int fd, std::size_t capacity) {
  auto w = start_paused(fd, capacity);
  w->resume();
  return w;
}

std::shared_ptr<NonBlockingWriter> NonBlockingWriter::start_paused(int fd, std::size_t capacity) {
  std::shared_ptr<NonBlockingWriter> w(new NonBlockingWriter(fd, capacity));
  w->self_ = w;
  return w;
}

void NonBlockingWriter::resume() {
  // The thread keeps its own reference: the writer outlives every holder until the process ends.
  std::thread([w = self_.lock()] { w->run(); }).detach();
}

void NonBlockingWriter::write_line(std::string line) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (queue_.size() >= capacity_) {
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
  const std::uint64_t target = queued_total_;
  return drained_.wait_for(lk, timeout, [&] { return written_total_ >= target; });
}

std::size_t NonBlockingWriter::dropped() const {
  std::lock_guard<std::mutex> g(mu_);
  return dropped_;
}

void NonBlockingWriter::run() {
  platform::thread::set_current_thread_name("quarn-log");
  std::deque<std::string> batch;
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(mu_);
      wake_.wait(lk, [&] { return !queue_.empty(); });
      batch.swap(queue_);
    }
    std::string chunk;
    for (auto& line : batch) chunk += line;
    platform::io::write_all(fd_, chunk);
    {
      std::lock_guard<std::mutex> g(mu_);
      written_total_ += batch.size();
    }
    batch.clear();
    drained_.notify_all();
  }
}

}  // namespace quarn_search::log
