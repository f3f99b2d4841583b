// Two readers beside a writer that keeps queueing for a shared picker's write lock, for tests that check
// that readers stay whole and the writer gets its turns.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "quarn/core/picker/shared_picker.h"

namespace quarn_search::testing {

// Runs `a` and `b` on two threads at once while a third thread takes and drops `shared`'s write lock again
// and again, from before they start until both have returned; joins all three and returns the writer's
// number of turns. The readers start only after the writer's first turn, so it is running and queueing
// while they read (a writer scheduled only after both readers ended would otherwise never take a turn).
inline int beside_waiting_writer(const SharedFilePicker& shared, const std::function<void()>& a,
                                 const std::function<void()>& b) {
  std::atomic<int> readers_left{2};
  std::atomic<int> turns{0};
  std::promise<void> first_turn;
  std::thread writer([&] {
    do {
      auto guard = shared.inner()->picker.write();
      if (turns.fetch_add(1) == 0) first_turn.set_value();
    } while (readers_left.load() > 0);
  });
  first_turn.get_future().wait();
  std::thread ta([&] {
    a();
    readers_left.fetch_sub(1);
  });
  std::thread tb([&] {
    b();
    readers_left.fetch_sub(1);
  });
  ta.join();
  tb.join();
  writer.join();
  return turns.load();
}

}  // namespace quarn_search::testing
