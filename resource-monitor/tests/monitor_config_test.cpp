/*
 * Checks two conversions of configured values: a sample interval given in milliseconds, and a list
 * of external processes turned into a map by pid.
 */
#include "resource-monitor/monitor_config.h"

#include <gtest/gtest.h>

namespace tovanik::monitor {
namespace {

using std::chrono::milliseconds;

// 0 gives no interval at all; other values are clamped to 250 to 60000 ms, so 1 gives 250 and
// 100000 gives 60000.
TEST(MonitorConfig, IntervalRule) {
  struct Row {
    std::uint64_t given;
    std::optional<milliseconds> interval;
  } rows[] = {{0, std::nullopt},
              {1, milliseconds(250)},
              {249, milliseconds(250)},
              {250, milliseconds(250)},
              {1000, milliseconds(1000)},
              {60000, milliseconds(60000)},
              {100000, milliseconds(60000)},
              {UINT64_MAX, milliseconds(60000)}};
  for (const auto& row : rows) EXPECT_EQ(sample_interval_from_ms(row.given), row.interval) << row.given;
}

// The later entry replaces the whole value, even a known start time by none: pid 5 loses its 7000.
TEST(MonitorConfig, LaterExternalEntryForAPidWins) {
  std::vector<ExternalProcess> list{{5, 7000}, {6, std::nullopt}, {5, std::nullopt}, {6, 9000}};
  auto map = external_process_map(list);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(5), std::nullopt);
  EXPECT_EQ(map.at(6), std::optional<std::uint64_t>(9000));
}

}  // namespace
}  // namespace tovanik::monitor
