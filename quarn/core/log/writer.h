// NonBlockingWriter: a LineSink that hands lines to one writer thread over a bounded queue.
//
// Contract
// - `write_line` never blocks on file I/O: it queues the line, or drops it when `capacity` lines are
//   already waiting (new lines are dropped, queued ones kept; `dropped()` counts them).
// - The writer thread ("quarn-log") appends lines to the descriptor in order; write errors are ignored.
// - A run's file stays bounded: once the lines written reach `byte_cap` bytes (a line that would pass it
//   is not written), the writer writes one last line saying so and then writes nothing more; later lines
//   are dropped at `write_line` and counted in `dropped()`. The crash hooks append to the file through a
//   descriptor of their own and are not bounded by this.
// - `flush_for(timeout)` waits until everything queued so far is written or the timeout passes; returns
//   whether the queue drained. Used at orderly process end so that the last events reach the file.
// - `start` creates the writer and its thread; the object is never destroyed (the thread runs until the
//   process ends) and owns the descriptor.
// Thread-safety: every member function may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "quarn/core/log/logger.h"

namespace quarn_search::log {

inline constexpr std::size_t kWriterQueueCapacity = 128000;
// Far more than the events of an ordinary run fill; with the retained runs (20) it bounds the log
// directory to about 640 MiB.
inline constexpr std::uint64_t kRunLogByteCap = std::uint64_t{32} << 20;

class NonBlockingWriter : public LineSink {
 public:
  static std::shared_ptr<NonBlockingWriter> start(int fd, std::size_t capacity = kWriterQueueCapacity,
                                                  std::uint64_t byte_cap = kRunLogByteCap);
  // For tests: a writer whose thread starts only at `resume`, so the queue's bound can be observed.
  static std::shared_ptr<NonBlockingWriter> start_paused(int fd, std::size_t capacity,
                                                         std::uint64_t byte_cap = kRunLogByteCap);
  void resume();

  void write_line(std::string line) override;
  bool flush_for(std::chrono::milliseconds timeout);
  std::size_t dropped() const;

 private:
  NonBlockingWriter(int fd, std::size_t capacity, std::uint64_t byte_cap)
      : fd_(fd), capacity_(capacity), byte_cap_(byte_cap) {}
  void run();
  // The text to write for `batch` within the cap (with the last line once the cap is reached).
  std::string fit_to_cap(const std::deque<std::string>& batch);

  std::weak_ptr<NonBlockingWriter> self_;

  const int fd_;
  const std::size_t capacity_;
  const std::uint64_t byte_cap_;
  std::uint64_t bytes_written_ = 0;  // writer thread only
  bool full_ = false;                // set under `mu_`, by the writer thread only
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<std::string> queue_;
  std::size_t dropped_ = 0;
  std::uint64_t queued_total_ = 0;
  std::uint64_t written_total_ = 0;
};

}  // namespace quarn_search::log
