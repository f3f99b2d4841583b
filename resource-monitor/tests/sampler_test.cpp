/*
 * Runs the sampler against a fake process table and a fake clock that records sleeps. A Fixture
 * ties both to one SamplerState, which carries the sequence number, the time of the last CPU
 * refresh and the earlier CPU figures from one sample to the next. The order of calls within a
 * test therefore matters, and each test that samples makes its own Fixture.
 * match_external_processes and build_process_sample are also called directly, to reach cases that
 * a full sample would hide.
 */
#include "resource-monitor/sampler.h"

#include <gtest/gtest.h>

#include "platform/proc/tests/fake_process_reader.h"
#include "resource-monitor/tests/fake_clock.h"

namespace tovanik::monitor {
namespace {

using namespace std::chrono_literals;
using platform::proc::testing::FakeProcessReader;
using testing::FakeClock;

constexpr std::uint32_t kOwnPid = 99;

struct Fixture {
  // The reader and the clock come before state because members are initialised in declaration
  // order and state is built from them. Tests change both later, and the next sample sees the
  // change.
  FakeProcessReader reader;
  FakeClock clock;
  SamplerState state{reader, clock, kOwnPid};
  MonitorConfig config;

  // The sampler accepts no entry unless it finds its own process in the table, so the fixture
  // lists it. It also counts in scanned_process_count.
  Fixture() { reader.add(kOwnPid, 1, 900, "monitor"); }

  std::vector<std::uint32_t> pids(const ResourceSnapshot& s) {
    std::vector<std::uint32_t> out;
    for (const auto& p : s.processes) out.push_back(p.pid);
    return out;
  }
};

TEST(Sampler, TreeFollowsOnlyChildrenNotOlderThanTheirParent) {
  Fixture f;
  // The child is added before its parent 11, so following the tree must not depend on table order.
  f.reader.add(14, 11, 1002);
  f.reader.add(10, 1, 1000);
  f.reader.add(11, 10, 1000);  // same second as its parent: followed
  f.reader.add(12, 10, 999);   // older than its parent: a reused parent pid, not followed
  f.reader.add(13, 12, 1001);  // ... and neither are its children
  f.reader.add(20, 1, 1000);
  f.reader.add(1, 0, 100);
  f.config.root_pid = 10;

  auto s = take_sample(f.state, f.config, std::nullopt);
  EXPECT_EQ(f.pids(s), (std::vector<std::uint32_t>{10, 11, 14}));
  // Scanned counts the whole table, including the monitor itself and the processes outside the
  // tree.
  EXPECT_EQ(s.scanned_process_count, f.reader.table.size());
  EXPECT_EQ(s.retained_process_count, 3u);
  EXPECT_EQ(s.inaccessible_process_count, 0u);
  EXPECT_EQ(s.sequence, 1u);
  EXPECT_FALSE(s.request_id);
  EXPECT_EQ(s.processes[1].ppid, 10u);
  // The fake table holds starts in seconds, the sample in milliseconds: 1000 becomes 1'000'000.
  EXPECT_EQ(s.processes[1].start_time_ms, 1'000'000u);

  // An external process inside the skipped branch is a seed of its own.
  f.config.external_processes = {{13, std::nullopt}};
  s = take_sample(f.state, f.config, "r");
  EXPECT_EQ(f.pids(s), (std::vector<std::uint32_t>{10, 11, 13, 14}));
  // With no start given, the pid alone matches, and the result carries the start found in the
  // table, 1001 s.
  EXPECT_EQ(s.external_processes, (std::vector<ExternalProcess>{{13, 1'001'000}}));
  EXPECT_EQ(s.request_id, std::optional<std::string>("r"));
  EXPECT_EQ(s.sequence, 2u);
}

TEST(Sampler, ExternalProcessesMatchToTheSecond) {
  std::unordered_map<std::uint32_t, std::uint64_t> starts{{500, 7000}, {501, 9000}};
  struct Row {
    std::optional<std::uint64_t> given;
    bool matches;
  } rows[] = {{7999, true}, {7000, true}, {8000, false}, {6999, false}, {std::nullopt, true}};
  // Starts are compared in whole seconds: 7999 and 7000 both fall in second 7 and match, while
  // 8000 falls in second 8 and 6999 in second 6. The result holds the start from the map, not the
  // one given.
  for (const auto& row : rows) {
    auto matched = match_external_processes({{500, row.given}}, starts);
    if (row.matches) {
      EXPECT_EQ(matched, (std::vector<ExternalProcess>{{500, 7000}})) << row.given.value_or(0);
    } else {
      EXPECT_TRUE(matched.empty()) << row.given.value_or(0);
    }
  }
  // Leaving out the start does not help a pid that is missing from the map.
  EXPECT_TRUE(match_external_processes({{502, std::nullopt}}, starts).empty());
  EXPECT_TRUE(match_external_processes({{500, std::nullopt}}, {}).empty());
}

TEST(Sampler, CpuRefreshesAreSpacedBy200Ms) {
  Fixture f;
  f.config.root_pid = kOwnPid;
  (void)take_sample(f.state, f.config, std::nullopt);  // nothing collected before: no wait
  EXPECT_TRUE(f.clock.sleeps.empty());

  (void)take_sample(f.state, f.config, std::nullopt);  // right after a collection: the full spacing
  ASSERT_EQ(f.clock.sleeps.size(), 1u);
  EXPECT_EQ(f.clock.sleeps[0], 200ms);

  (void)collect_processes(f.state, f.config);  // as installing a configuration does
  f.clock.advance(50ms);
  (void)take_sample(f.state, f.config, std::nullopt);
  ASSERT_EQ(f.clock.sleeps.size(), 2u);
  // collect_processes counts as a refresh too, so 50 ms later 150 of the 200 ms are left to wait.
  EXPECT_EQ(f.clock.sleeps[1], 150ms);

  f.clock.advance(200ms);
  (void)take_sample(f.state, f.config, std::nullopt);
  // The full spacing has already passed, so no third sleep is recorded.
  EXPECT_EQ(f.clock.sleeps.size(), 2u);
}

TEST(Sampler, CpuUsageIsMeasuredSinceThePreviousRefresh) {
  Fixture f;
  f.reader.add(10, 1, 1000).stat.cpu_time_us = 1'000'000;
  f.config.root_pid = 10;
  auto first = take_sample(f.state, f.config, std::nullopt);
  EXPECT_EQ(first.processes.at(0).cpu_percent, 0.0f);  // not held by the list before
  EXPECT_EQ(first.processes.at(0).cpu_time_ms, 1000u);

  f.reader.get(10)->stat.cpu_time_us += 100'000;  // 100 ms of CPU over the 200 ms spacing
  auto second = take_sample(f.state, f.config, std::nullopt);
  // The second sample waits 200 ms after the first, and 100 ms of CPU in that time is 50 percent.
  EXPECT_FLOAT_EQ(second.processes.at(0).cpu_percent, 50.0f);
  EXPECT_EQ(second.processes.at(0).cpu_time_ms, 1100u);
}

// Pid 4242 is not in the table, and the external process started in second 7, not 8, so nothing is
// selected. Processes that were not selected do not count as inaccessible; the scanned two are the
// monitor and pid 500.
TEST(Sampler, EmptyTree) {
  Fixture f;
  f.config.root_pid = 4242;
  f.config.external_processes = {{500, 8000}};
  f.reader.add(500, 1, 7);
  auto s = take_sample(f.state, f.config, std::nullopt);
  EXPECT_TRUE(s.processes.empty());
  EXPECT_TRUE(s.external_processes.empty());
  EXPECT_EQ(s.retained_process_count, 0u);
  EXPECT_EQ(s.inaccessible_process_count, 0u);
  EXPECT_EQ(s.scanned_process_count, 2u);
}

TEST(Sampler, WithoutItsOwnProcessNothingCanBeVerified) {
  Fixture f;
  f.reader.remove(kOwnPid);
  f.reader.add(10, 1, 1000);
  f.reader.add(11, 10, 1000);
  f.config.root_pid = 10;
  auto s = take_sample(f.state, f.config, std::nullopt);
  EXPECT_TRUE(s.processes.empty());
  // Both tree members are still found, but neither can be verified, so they are counted here
  // instead of being listed.
  EXPECT_EQ(s.inaccessible_process_count, 2u);
}

TEST(Sampler, EntryFieldsAndTextLimits) {
  Fixture f;
  // The name has 1029 bytes, and byte 1024 is the first half of a two-byte character, so the cut
  // falls back to 1023.
  auto& p = f.reader.add(10, 1, 1000, std::string(1023, 'n') + "\xC3\xA9" + "tail");
  p.stat.resident_bytes = 4096;
  p.stat.virtual_bytes = 1 << 20;
  p.stat.status = {platform::proc::ProcessStatusKind::Zombie, 0};
  p.io = platform::proc::ProcessIo{11, 22};
  auto& q = f.reader.add(11, 10, 1000, "argv");
  q.arguments = {"prog", "a\xFF", std::string(20000, 'x')};
  f.reader.add(12, 10, 1000, std::string(20000, 'y'));  // no arguments: the name, cut as a command
  f.config.root_pid = 10;
  // The wall clock is in microseconds and stands just short of second 1006. The run time counts
  // whole seconds, 1005 - 1000, so it is 5000 ms and not 5999.
  f.clock.wall = 1005LL * 1'000'000 + 999'999;

  auto s = take_sample(f.state, f.config, std::nullopt);
  ASSERT_EQ(s.processes.size(), 3u);
  const auto& a = s.processes[0];
  EXPECT_EQ(a.name.size(), 1023u);
  // Without arguments the command is taken from the uncut name, so it keeps the part that the name
  // field lost.
  EXPECT_EQ(a.command, a.name + "\xC3\xA9" + "tail");
  EXPECT_EQ(a.status, "Zombie");
  EXPECT_EQ(a.resident_bytes, 4096u);
  EXPECT_EQ(a.virtual_bytes, 1u << 20);
  EXPECT_EQ(a.io_read_bytes, 11u);
  EXPECT_EQ(a.io_write_bytes, 22u);
  EXPECT_EQ(a.run_time_ms, 5000u);
  EXPECT_FALSE(a.io_all);
  const auto& b = s.processes[1];
  // The arguments are joined by spaces and the invalid byte is replaced; the finished command has
  // at most 16384 bytes.
  EXPECT_EQ(b.command.size(), 16384u);
  EXPECT_TRUE(b.command.starts_with("prog a\xEF\xBF\xBD xxx"));
  EXPECT_EQ(s.processes[2].name.size(), 1024u);
  EXPECT_EQ(s.processes[2].command.size(), 16384u);
}

TEST(Sampler, EntryNeedsAgreeingStartsInBothLists) {
  FakeProcessReader before, after;
  before.add(10, 1, 1000);
  after.add(10, 1, 1001);  // the pid was reused between the two reads
  before.add(11, 1, 1000);
  after.add(11, 1, 1000);
  platform::proc::ProcessList persistent(before), fresh(after);
  platform::proc::RefreshTime t{};
  std::vector<std::uint32_t> pids{10, 11};
  // The CPU figures come from one list and the memory figures from the other, so an entry may be
  // built only if both describe the same process.
  persistent.refresh_pids(pids, {.cpu = true}, t);
  fresh.refresh_pids(pids, {.memory = true}, t);
  EXPECT_FALSE(build_process_sample(persistent, fresh, 0, 10));
  EXPECT_TRUE(build_process_sample(persistent, fresh, 0, 11));
  // The start in the second list is one second later, 1001 against 1000, and an offset of 1
  // accounts for exactly that.
  EXPECT_TRUE(build_process_sample(persistent, fresh, 1, 10));  // an offset corrects the difference
  // Equal starts are not enough when the offset is unknown.
  EXPECT_FALSE(build_process_sample(persistent, fresh, std::nullopt, 11));
  EXPECT_FALSE(build_process_sample(persistent, fresh, 0, 12));
}

TEST(Sampler, SequenceSaturates) {
  Fixture f;
  // The first sample reaches the maximum and the second stays there; wrapping to 0 would make a
  // newer snapshot look older.
  f.state.sequence = UINT64_MAX - 1;
  EXPECT_EQ(take_sample(f.state, f.config, std::nullopt).sequence, UINT64_MAX);
  EXPECT_EQ(take_sample(f.state, f.config, std::nullopt).sequence, UINT64_MAX);
}

}  // namespace
}  // namespace tovanik::monitor
