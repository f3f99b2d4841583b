// The clocks and the sleep the monitor uses, behind an interface so tests can drive time.
#pragma once

#include <chrono>
#include <cstdint>

namespace tovanik::monitor {

class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  // Wall-clock microseconds since the Unix epoch (negative before it).
  virtual std::int64_t wall_us() const = 0;
  // Sleeps the whole duration (an interrupted sleep resumes with the time left).
  virtual void sleep_for(std::chrono::steady_clock::duration duration) = 0;
};

class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  std::int64_t wall_us() const override;
  void sleep_for(std::chrono::steady_clock::duration duration) override;
};

// Whole milliseconds since the Unix epoch, 0 before it.
inline std::uint64_t wall_ms(const Clock& clock) {
  auto us = clock.wall_us();
  return us > 0 ? static_cast<std::uint64_t>(us / 1000) : 0;
}

}  // namespace tovanik::monitor
