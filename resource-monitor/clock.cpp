#include "resource-monitor/clock.h"

#include <thread>

namespace tovanik::monitor {

std::int64_t SystemClock::wall_us() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void SystemClock::sleep_for(std::chrono::steady_clock::duration duration) {
  // sleep_for resumes after signals with the remaining time.
  std::this_thread::sleep_for(duration);
}

}  // namespace tovanik::monitor
