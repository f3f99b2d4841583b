/*
 * Checks which snapshots SnapshotHistory keeps under its limits on count, age, entries and
 * estimated bytes, and which ones a time window selects. stamped builds a snapshot of a chosen
 * time and size, push stores it and drops what no longer fits, and stamps reads back the remaining
 * times, oldest first. The limits remove snapshots from the old end, while a push with an earlier
 * time removes stored ones that are newer. The running totals have to follow each removal, so
 * several tests check them as well.
 */
#include "resource-monitor/snapshot_history.h"

#include <gtest/gtest.h>

namespace tovanik::monitor {
namespace {

ResourceSnapshot stamped(std::uint64_t ms, std::size_t processes = 0, std::size_t externals = 0) {
  ResourceSnapshot s;
  s.sampled_at_unix_ms = ms;
  s.sequence = ms;
  for (std::size_t i = 0; i < processes; ++i) {
    ProcessSample p;
    p.pid = static_cast<std::uint32_t>(i + 1);
    // These three texts add 2 + 3 + 3 bytes per process to the estimate, so changing their length
    // changes the numbers expected below.
    p.name = "ab";
    p.command = "abc";
    p.status = "Run";
    s.processes.push_back(p);
  }
  for (std::size_t i = 0; i < externals; ++i) s.external_processes.push_back({static_cast<std::uint32_t>(i), 1000});
  return s;
}

std::vector<std::uint64_t> stamps(const SnapshotHistory& h) {
  std::vector<std::uint64_t> out;
  for (const auto& s : h.snapshots()) out.push_back(s.sampled_at_unix_ms);
  return out;
}

TEST(SnapshotHistory, ByteEstimateAndEntryCount) {
  auto s = stamped(1, 2, 3);
  // This comes to 144 + 2 * 152 + 72 = 520 bytes. Processes and external processes both count as
  // entries, giving 5.
  EXPECT_EQ(estimated_bytes(s), 144u + 2 * (144 + 2 + 3 + 3) + 3 * 24);
  EXPECT_EQ(entry_count(s), 5u);
}

TEST(SnapshotHistory, KeepsAtMost3600Snapshots) {
  SnapshotHistory h;
  // The stamps are 1 ms apart, so no snapshot is near the age limit and only the count can push
  // out the first one.
  for (std::uint64_t i = 1; i <= 3601; ++i) h.push(stamped(10'000'000 + i));
  EXPECT_EQ(h.size(), 3600u);
  EXPECT_EQ(h.snapshots().front().sampled_at_unix_ms, 10'000'002u);
  EXPECT_EQ(h.estimated_bytes_total(), 3600u * 144);
}

TEST(SnapshotHistory, AgeLimitIsInclusiveAtOneHour) {
  SnapshotHistory h;
  const std::uint64_t newest = 100'000'000;
  h.push(stamped(newest - 3'600'001));
  h.push(stamped(newest - 3'600'000));
  h.push(stamped(newest));
  EXPECT_EQ(stamps(h), (std::vector<std::uint64_t>{newest - 3'600'000, newest}));

  SnapshotHistory young;  // newest stamp less than an hour after the epoch: nothing ages out
  young.push(stamped(0));
  // Taking an hour from 3'599'999 would go below zero and wrap in unsigned arithmetic, and the
  // huge cut-off would then drop both snapshots.
  young.push(stamped(3'599'999));
  EXPECT_EQ(young.size(), 2u);
}

TEST(SnapshotHistory, ClockGoingBackDropsNewerSnapshotsAndTheirTotals) {
  SnapshotHistory h;
  h.push(stamped(50'000, 1));
  h.push(stamped(55'000, 2));
  h.push(stamped(60'000, 3, 1));
  h.push(stamped(62'000, 4));
  // Works out the expected bytes from equal snapshots built afresh, independently of the totals
  // the history keeps.
  const auto bytes_before_back = estimated_bytes(stamped(50'000, 1)) + estimated_bytes(stamped(55'000, 2));
  h.push(stamped(55'000, 5));  // ten seconds before the newest stored one... and equal stamps stay
  // 60'000 and 62'000 lie after the new stamp and are gone; the stored 55'000 stays, with the new
  // one behind it.
  EXPECT_EQ(stamps(h), (std::vector<std::uint64_t>{50'000, 55'000, 55'000}));
  EXPECT_EQ(h.entry_total(), 1u + 2 + 5);
  EXPECT_EQ(h.estimated_bytes_total(), bytes_before_back + estimated_bytes(stamped(55'000, 5)));
}

TEST(SnapshotHistory, EntryAndByteLimits) {
  SnapshotHistory h;
  h.push(stamped(1000, 10));
  h.push(stamped(2000, 20001));  // breaks the entry limit alone: everything goes, itself included
  EXPECT_EQ(h.size(), 0u);
  EXPECT_EQ(h.entry_total(), 0u);
  EXPECT_EQ(h.estimated_bytes_total(), 0u);

  // Only the byte limit is lowered; the other limits keep their defaults.
  SnapshotHistory small(HistoryLimits{.max_estimated_bytes = 1000});
  small.push(stamped(1000, 2));  // 144 + 2 * 152 = 448
  small.push(stamped(2000, 2));  // 896
  small.push(stamped(3000, 2));  // 1344 -> the oldest leaves
  EXPECT_EQ(stamps(small), (std::vector<std::uint64_t>{2000, 3000}));
  EXPECT_EQ(small.estimated_bytes_total(), 896u);
}

TEST(SnapshotHistory, StoresWithoutRequestId) {
  SnapshotHistory h;
  auto s = stamped(1000, 1);
  s.request_id = "r1";
  h.push(s);
  EXPECT_EQ(s.request_id, std::optional<std::string>("r1"));  // the caller's copy keeps it
  ASSERT_EQ(h.size(), 1u);
  EXPECT_FALSE(h.snapshots().front().request_id);
}

TEST(SnapshotHistory, WindowSelection) {
  SnapshotHistory h;
  EXPECT_TRUE(h.select_window(60000, 10'000'000).empty());
  // The first stamp is exactly one hour older than the last, so it just survives the age limit in
  // push.
  for (std::uint64_t t : {6'400'000ull, 6'900'000ull, 9'000'000ull, 10'000'000ull}) h.push(stamped(t));
  auto window = [&](std::uint64_t w, std::uint64_t now) {
    std::vector<std::uint64_t> out;
    for (const auto& s : h.select_window(w, now)) out.push_back(s.sampled_at_unix_ms);
    return out;
  };
  using V = std::vector<std::uint64_t>;
  EXPECT_EQ(window(0, 10'000'000), (V{10'000'000}));
  // The lower edge belongs to the window: 10'000'000 - 1'000'000 is exactly the stamp 9'000'000.
  EXPECT_EQ(window(1'000'000, 10'000'000), (V{9'000'000, 10'000'000}));
  EXPECT_EQ(window(3'600'000, 10'000'000), (V{6'400'000, 6'900'000, 9'000'000, 10'000'000}));
  // Windows are capped at an hour; snapshots stamped after "now" (clock set back) are not selected.
  EXPECT_EQ(window(UINT64_MAX, 10'100'000), (V{6'900'000, 9'000'000, 10'000'000}));
  // The cap of one hour puts the lower edge at 5'900'000, which takes in 6'400'000, while
  // 10'000'000 lies after "now". With "now" at 10'100'000 the edge is 6'500'000 and 6'400'000
  // drops out.
  EXPECT_EQ(window(UINT64_MAX, 9'500'000), (V{6'400'000, 6'900'000, 9'000'000}));
}

}  // namespace
}  // namespace tovanik::monitor
