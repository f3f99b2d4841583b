/*
 * Drives a process list through a scripted reader and hand-made refresh times, so CPU percentages,
 * reused pids and failed listings come out the same on every run. A test fills the reader and
 * refreshes the list; where it makes a second pass, it first changes the reader's records, and the
 * result depends on what the list kept from the pass before.
 */
#include "platform/proc/process_list.h"

#include <gtest/gtest.h>

#include "platform/proc/tests/fake_process_reader.h"

namespace platform::proc {
namespace {

using namespace std::chrono_literals;
using testing::FakeProcessReader;

// Pairs a steady-clock point, counted from that clock's epoch, with a wall time in microseconds.
// The two are set independently: at(1000ms, 2001) is one second on the steady clock and second
// 2001 on the wall.
RefreshTime at(std::chrono::milliseconds since_start, std::int64_t wall_s = 2000) {
  return {std::chrono::steady_clock::time_point{} + since_start, wall_s * 1000000};
}

TEST(ProcessList, MeasuresCpuUsageBetweenRefreshes) {
  FakeProcessReader reader;
  reader.add(1, 0, 1000).stat.cpu_time_us = 1000000;
  reader.add(2, 1, 1500).stat.cpu_time_us = 0;
  ProcessList list(reader);
  ProcessFigures cpu{.cpu = true};

  ASSERT_TRUE(list.refresh_all(cpu, at(0ms)));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.find(1)->cpu_percent, 0.0f);  // first sight: nothing to measure against
  EXPECT_EQ(list.find(1)->cpu_time_ms, 1000u);

  reader.get(1)->stat.cpu_time_us += 500000;  // half a second in one second: 50 %
  reader.get(2)->stat.cpu_time_us += 2000000;  // two processors busy: 200 %
  reader.add(3, 1, 1999);
  ASSERT_TRUE(list.refresh_all(cpu, at(1000ms, 2001)));
  EXPECT_FLOAT_EQ(list.find(1)->cpu_percent, 50.0f);
  EXPECT_FLOAT_EQ(list.find(2)->cpu_percent, 200.0f);
  EXPECT_EQ(list.find(3)->cpu_percent, 0.0f);
  // Wall second 2001 less the start at second 1000.
  EXPECT_EQ(list.find(1)->run_time_s, 1001u);
  EXPECT_EQ(list.find(2)->parent, std::optional<std::uint32_t>(1));
  // A parent id of 0 is reported as no parent at all.
  EXPECT_EQ(list.find(1)->parent, std::nullopt);
}

TEST(ProcessList, ReusedPidStartsAfreshAndEndedProcessesLeave) {
  FakeProcessReader reader;
  reader.add(1, 0, 1000).stat.cpu_time_us = 1000000;
  reader.add(2, 1, 1000);
  ProcessList list(reader);
  ASSERT_TRUE(list.refresh_all({.cpu = true}, at(0ms)));

  reader.get(1)->stat.start_time_us += 1000000;  // another process now has pid 1
  // CPU time goes from 1 s to 3 s within one second, so a list that matched on the pid alone would
  // show 200 % here; the changed start time is what makes it 0.
  reader.get(1)->stat.cpu_time_us = 3000000;
  reader.remove(2);
  ASSERT_TRUE(list.refresh_all({.cpu = true}, at(1000ms)));
  EXPECT_EQ(list.find(1)->cpu_percent, 0.0f);
  EXPECT_EQ(list.find(2), nullptr);
  EXPECT_EQ(list.size(), 1u);
}

TEST(ProcessList, PidRefreshReadsOnlyTheAskedFigures) {
  FakeProcessReader reader;
  auto& p = reader.add(7, 1, 1000, "worker");
  p.stat.resident_bytes = 4096;
  p.stat.virtual_bytes = 8192;
  p.stat.cpu_time_us = 5000000;
  p.io = ProcessIo{10, 20};
  p.arguments = {"worker", "--fast"};
  reader.add(8, 1, 1000).io = std::nullopt;  // counters hidden from us
  ProcessList list(reader);
  // Pid 9 is not in the reader and 7 is asked for twice, yet the list must end up with exactly two
  // entries.
  std::vector<std::uint32_t> pids{7, 8, 9, 7};
  list.refresh_pids(pids, {.memory = true, .storage_io = true, .arguments = true}, at(0ms));
  ASSERT_EQ(list.size(), 2u);
  const auto* seven = list.find(7);
  EXPECT_EQ(seven->resident_bytes, 4096u);
  EXPECT_EQ(seven->virtual_bytes, 8192u);
  EXPECT_EQ(seven->read_bytes, 10u);
  EXPECT_EQ(seven->written_bytes, 20u);
  EXPECT_EQ(seven->arguments, (std::vector<std::string>{"worker", "--fast"}));
  EXPECT_EQ(seven->cpu_time_ms, 0u);  // not asked for
  // Hidden counters leave the figure at 0 and do not drop the process from the list.
  EXPECT_EQ(list.find(8)->written_bytes, 0u);
}

TEST(ProcessList, FailedListingKeepsTheList) {
  FakeProcessReader reader;
  reader.add(1, 0, 1000);
  ProcessList list(reader);
  ASSERT_TRUE(list.refresh_all({}, at(0ms)));
  // Set only after a good pass, so that there is an entry to keep.
  reader.fail_listing = true;
  EXPECT_FALSE(list.refresh_all({}, at(1ms)));
  EXPECT_EQ(list.size(), 1u);
}

}  // namespace
}  // namespace platform::proc
