// A clock that only moves when told to; sleeping advances it.
#pragma once

#include <vector>

#include "resource-monitor/clock.h"

namespace tovanik::monitor::testing {

class FakeClock final : public Clock {
 public:
  Instant instant{std::chrono::seconds(1000)};
  std::int64_t wall = 1'700'000'000'000'000;
  // Lets a test see the requested sleeps in order; no real time passes.
  std::vector<std::chrono::steady_clock::duration> sleeps;

  Instant now() const override { return instant; }
  std::int64_t wall_us() const override { return wall; }
  void sleep_for(std::chrono::steady_clock::duration d) override {
    sleeps.push_back(d);
    advance(d);
  }
  // Moves both readings by the same step, but the wall clock counts whole microseconds, so a step
  // of 500 ns moves only `instant`.
  void advance(std::chrono::steady_clock::duration d) {
    instant += d;
    wall += std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  }
};

}  // namespace tovanik::monitor::testing
