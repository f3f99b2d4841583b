// A writer stand-in for live watcher tests: it records each submitted batch and answers it only after the
// test has taken it (the submitting debouncer waits meanwhile, as it does for the index writer).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "quarn/core/live/rescan_tap.h"

namespace quarn_search::testing {

using live::StampedEvent;
using live::SubmitChanges;

using quarn_debouncer::EventKind;

class LateWriter {
 public:
  SubmitChanges fn() {
    return [this](std::vector<StampedEvent> events) -> std::optional<picker::writer::ReplyReceiver<bool>> {
      auto [tx, rx] = picker::writer::oneshot<bool>();
      std::lock_guard l(mu_);
      pending_.emplace_back(std::move(events), std::move(tx));
      cv_.notify_all();
      return std::move(rx);
    };
  }

  // Takes batches (answering each after it was read) until `done` holds for the events taken so far.
  std::vector<StampedEvent> until(const std::function<bool(const std::vector<StampedEvent>&)>& done) {
    std::vector<StampedEvent> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::unique_lock l(mu_);
    while (!done(seen)) {
      if (!cv_.wait_until(l, deadline, [&] { return !pending_.empty(); })) {
        ADD_FAILURE() << "timed out; got:\n" << render(seen);
        return seen;
      }
      auto [events, reply] = std::move(pending_.front());
      pending_.pop_front();
      ++batches_;
      for (auto& e : events) seen.push_back(std::move(e));
      reply.send(true);
    }
    return seen;
  }

  static std::string render(const std::vector<StampedEvent>& events) {
    std::string out;
    for (const auto& e : events) out += quarn_debouncer::debug_text(e.event) + "\n";
    return out;
  }

  int batches() const { return batches_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::vector<StampedEvent>, picker::writer::ReplySender<bool>>> pending_;
  int batches_ = 0;
};

inline auto has(EventKind kind, std::vector<std::string> paths) {
  return [kind, paths = std::move(paths)](const std::vector<StampedEvent>& events) {
    for (const auto& e : events)
      if (e.event.kind == kind && e.event.paths == paths) return true;
    return false;
  };
}

inline int count_kind(const std::vector<StampedEvent>& events, EventKind kind) {
  int n = 0;
  for (const auto& e : events) n += e.event.kind == kind;
  return n;
}

}  // namespace quarn_search::testing
