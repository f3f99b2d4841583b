// NonBlockingWriter: a LineSink that hands lines to one writer thread over a bounded queue.
//
// Contract
// - `write_line` never blocks on file I/O: it queues the line, or drops it when `capacity` lines are
//   already waiting (new lines are dropped, queued ones kept; `dropped()` counts them).
// - The writer thread ("quarn-log") appends lines to the descriptor in order; write errors are ignored.
// - `flush_for(timeout)` waits until everything queued so far is written or the timeout passes; returns
//   whether the queue drained. Used at orderly process end so that the last events reach the file.
// - `start` creates the writer and its thread; the object is never destroyed (the thread runs until the
//   process ends) and owns the descriptor.
// Thread-safety: every member function may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "quarn/core/log/logger.h"

namespace quarn_search::log {

inline constexpr std::size_t kWriterQueueCapacity = 128000;

class NonBlockingWriter : public LineSink {
 public:
  static std::shared_ptr<NonBlockingWriter> start(int fd, std::size_t capacity = kWriterQueueCapacity);
  // For tests: a writer whose thread starts only at `resume`, so the queue's bound can be observed.
  static std::shared_ptr<NonBlockingWriter> start_paused(int fd, std::size_t capacity);
  void resume();

  void write_line(std::string line) override;
  bool flush_for(std::chrono::milliseconds timeout);
  std::size_t dropped() const;

 private:
  NonBlockingWriter(int fd, std::size_t capacity) : fd_(fd), capacity_(capacity) {}
  void run();

  std::weak_ptr<NonBlockingWriter> self_;

  const int fd_;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<std::string> queue_;
  std::size_t dropped_ = 0;
  std::uint64_t queued_total_ = 0;
  std::uint64_t written_total_ = 0;
};

}  // namespace quarn_search::log
