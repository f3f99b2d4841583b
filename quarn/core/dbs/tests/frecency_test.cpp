/*
 * Checks how access times are recorded, pruned, copied, purged and read back, against a real LMDB
 * environment in a temporary directory. The fixture opens a tracker whose clock is a variable the
 * tests can move, so ages are exact to the second. Histories get in either through
 * track_access_shared or as raw records under the hashed path, which allows states that recording
 * would not leave behind. Results are then checked through read_history, a reader, a dump of the
 * records or the captured log. The last test starts two probe processes on the fixture's
 * directory.
 */
#include "quarn/core/dbs/frecency.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "common/blake3/blake3.h"
#include "quarn/core/dbs/tests/dbs_test_support.h"
#include "common/testing/temp_tree.h"
#include "quarn/core/log/logger.h"

namespace quarn_search::dbs {
namespace {

namespace fs = std::filesystem;
using common::testing::TempTree;
using testing::put_raw;

constexpr std::uint64_t kNow = 1'800'000'000;
constexpr std::uint64_t kDay = 86400;

// Raw digest bytes, not hex, since this is the form of the key in the store. It must match the
// tracker's own key, or records put by store() would not be found.
std::string key_of(std::string_view path) {
  const auto d = common::blake3::hash(path);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// Takes the low byte first: 1 becomes "0100000000000000".
std::string hex_le(std::uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out += fmt::format("{:02x}", (v >> (8 * i)) & 0xFF);
  return out;
}

// Counts lines, not occurrences: a line that holds the needle twice adds one.
std::size_t count_log_lines(const std::vector<std::string>& lines, std::string_view needle) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.find(needle) != std::string::npos;
  return n;
}

class FrecencyStore : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  // The old tracker is dropped first, so that its environment can close before the directory is
  // opened again, possibly with another spec. The clock reads now_ through this, so a test that
  // sets now_ changes the time of a tracker already open.
  void open(const EnvSpec& spec = kFrecencySpec) {
    tracker_.reset();
    auto t = FrecencyTracker::open(dir(), spec, [this] { return now_.load(); });
    ASSERT_TRUE(t.has_value()) << t.error().display();
    tracker_.emplace(std::move(*t));
  }
  fs::path dir() const { return tree_.root() / "frecency"; }
  FrecencyTracker& tracker() { return *tracker_; }
  // Goes around the recording rules: the list is stored as given, even if empty, expired or out of
  // order.
  void store(std::string_view path, const History& list) {
    put_raw(*tracker_->env(), tracker_->dbi(), key_of(path), encode_history(list));
  }
  // An absent record and a failed read both return nullopt, but a failed read also fails the test.
  // Tests that expect a read error must therefore call read_history themselves.
  std::optional<History> history(std::string_view path) {
    auto h = tracker_->read_history(path);
    EXPECT_TRUE(h.has_value()) << h.error().display();
    return h ? *h : std::nullopt;
  }

  TempTree tree_;
  std::atomic<std::uint64_t> now_{kNow};
  // Declared last so that it is destroyed first, while the clock variable it reads and the
  // directory it has open still exist.
  std::optional<FrecencyTracker> tracker_;
};

// The record as other tools see it: BLAKE3 of the path as key, count then time, little-endian.
TEST_F(FrecencyStore, FirstAccessStoresSixteenBytesUnderTheBlake3OfThePath) {
  const std::string path = (tree_.root() / "src" / "main.rs").string();
  ASSERT_TRUE(tracker().track_access_shared(path).has_value());
  const auto records = testing::dump_records(dir().string());
  ASSERT_EQ(records.size(), 1u);
  // printf %s adds no newline, so b3sum hashes the bare path. Its own output ends with a newline,
  // which is why one is added to the dumped key for the comparison.
  const std::string b3 = testing::run("printf %s " + testing::quote(path) + " | b3sum --no-names");
  EXPECT_EQ(records[0].first + "\n", b3);
  // 8 bytes of count (1) and 8 bytes of time make the 16 bytes.
  EXPECT_EQ(records[0].second, "0100000000000000" + hex_le(kNow));
}

TEST_F(FrecencyStore, RecordingPrunesToTheWindowAndTheLimit) {
  struct Case {
    const char* name;
    History before;
    History after;  // kNow is appended to it
  };
  History full;
  // Times from kNow - 1000 to kNow - 873, all well inside 30 days, so only the limit of 128 can
  // remove one. Recording drops kNow - 1000 and appends kNow, which leaves 128 again.
  for (std::uint64_t i = 0; i < 128; ++i) full.push_back(kNow - 1000 + i);
  History full_after(full.begin() + 1, full.end());
  const Case cases[] = {
      {"empty", {}, {}},
      {"128 young times drop the oldest", full, full_after},
      {"a time exactly 30 days old stays", {kNow - 30 * kDay}, {kNow - 30 * kDay}},
      {"one second older goes", {kNow - 30 * kDay - 1, kNow - 5}, {kNow - 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One path per case, so no case sees the times of another.
    const std::string path = std::string("/w/") + c.name;
    if (!c.before.empty()) store(path, c.before);
    ASSERT_TRUE(tracker().track_access_shared(path).has_value());
    History expected = c.after;
    expected.push_back(kNow);
    EXPECT_EQ(history(path), expected);
  }
}

TEST_F(FrecencyStore, SecondPathRules) {
  // The same path twice (also with a trailing separator) is one record, updated once.
  ASSERT_TRUE(tracker().track_access_shared("/w/a.rs", "/w/a.rs").has_value());
  // The record goes under the spelling of the first path. The other spelling hashes to a different
  // key, so the nullopt below shows that no second record was written.
  ASSERT_TRUE(tracker().track_access_shared("/w/dir", "/w/dir/").has_value());
  EXPECT_EQ(history("/w/a.rs"), History{kNow});
  EXPECT_EQ(history("/w/dir"), History{kNow});
  EXPECT_EQ(history("/w/dir/"), std::nullopt);

  // Two paths: both recorded in one call.
  ASSERT_TRUE(tracker().track_access_shared("/w/b.rs", "/other/b.rs").has_value());
  EXPECT_EQ(history("/other/b.rs"), History{kNow});

  // A second path that is not UTF-8 fails the whole call; the first path's record stays as it was.
  now_ = kNow + 5;
  // The clock has moved on by 5 seconds, so a write to the first path would show up as a second
  // time, kNow + 5. Both paths have to be checked before either is stored.
  auto r = tracker().track_access_shared("/w/a.rs", std::string_view("/w/\xff.rs"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<Error::InvalidPath>());
  // The invalid byte 0xFF is shown as U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(r.error().display(), "Invalid path /w/\xEF\xBF\xBD.rs");
  EXPECT_EQ(history("/w/a.rs"), History{kNow});
}

TEST_F(FrecencyStore, CopyHistoryRules) {
  store("/w/from", {kNow - 10, kNow - 5});
  store("/w/same", {kNow - 10, kNow - 5});
  store("/w/other", {kNow - 100});
  struct Case {
    const char* from;
    const char* to;
    bool copied;
  };
  // The cases run in order on one store. The result tells whether the target was changed: a
  // missing source, the same path or an equal list gives false, which is not an error.
  const Case cases[] = {
      {"/w/none", "/w/x", false},   // no history
      {"/w/from", "/w/from/", false},  // onto itself
      {"/w/from", "/w/same", false},   // already the same list
      {"/w/from", "/w/other", true},   // replaced, not merged
      {"/w/from", "/w/new", true},
  };
  for (const Case& c : cases) {
    auto r = tracker().copy_history(c.from, c.to);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, c.copied) << c.from << " -> " << c.to;
  }
  // The former time kNow - 100 is gone, so the list was replaced, and the copied times are
  // unchanged: copying does not count as an access.
  EXPECT_EQ(history("/w/other"), (History{kNow - 10, kNow - 5}));
  EXPECT_EQ(history("/w/new"), (History{kNow - 10, kNow - 5}));
  EXPECT_EQ(history("/w/from"), (History{kNow - 10, kNow - 5}));
  EXPECT_EQ(history("/w/x"), std::nullopt);
}

TEST_F(FrecencyStore, SecondsSinceLastAccess) {
  store("/w/past", {kNow - 70, kNow - 7});
  store("/w/future", {kNow + 100});
  store("/w/empty", {});
  // The last time in the list counts, so {70, 7} seconds ago gives 7. A time in the future gives 0
  // instead of wrapping around in unsigned arithmetic, and an empty list is treated like no
  // record.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"/w/past", 7}, {"/w/future", 0}, {"/w/empty", std::nullopt}, {"/w/none", std::nullopt}};
  for (const auto& [path, expected] : cases) {
    auto r = tracker().seconds_since_last_access(path);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, expected) << path;
  }
}

// A reader keeps its environment open: the tracker may go first.
TEST_F(FrecencyStore, ReaderOutlivesItsTracker) {
  ASSERT_TRUE(tracker().track_access_shared("/w/a.rs").has_value());
  FrecencyReader reader = tracker().reader();
  tracker_.reset();
  EXPECT_EQ(FrecencyTracker::access_score(reader, "/w/a.rs", PickerMode::Editor), 1.0);
  reader = FrecencyReader::without_store(kNow);
  EXPECT_EQ(FrecencyTracker::access_score(reader, "/w/a.rs", PickerMode::Editor), 0.0);
}

// A malformed record fails the calls that read it and nothing else is lost.
TEST_F(FrecencyStore, MalformedValuesFailWithDbReadAndChangeNothing) {
  // The 40-day-old times are bait: a recording or a purge that kept part of its work after failing
  // would remove them, and the checks at the end of the loop would see it.
  store("/w/good", {kNow - 40 * kDay, kNow - 1});
  store("/w/expired", {kNow - 40 * kDay});
  // The first value is too short for the 8-byte count. The second announces two times but carries
  // 16 bytes, room for the count and one time.
  const std::string bad_values[] = {
      std::string(7, '\x01'),
      encode_history({kNow, kNow}).substr(0, 8 + 8),  // count 2, one time
  };
  for (const std::string& bad : bad_values) {
    SCOPED_TRACE(bad.size());
    put_raw(*tracker().env(), tracker().dbi(), key_of("/w/bad"), bad);
    auto h = tracker().read_history("/w/bad");
    ASSERT_FALSE(h.has_value());
    EXPECT_TRUE(h.error().is<Error::DbRead>());
    EXPECT_EQ(h.error().display(), "Failed to read from frecency database: Decoding error: unexpected end of data");

    // The good path comes first, so its update must not survive when reading the second one fails.
    auto rec = tracker().track_access_shared("/w/good", "/w/bad");
    ASSERT_FALSE(rec.has_value());
    EXPECT_TRUE(rec.error().is<Error::DbRead>());

    auto purge = tracker().purge_stale_data();
    ASSERT_FALSE(purge.has_value());
    EXPECT_TRUE(purge.error().is<Error::DbRead>());

    EXPECT_EQ(history("/w/good"), (History{kNow - 40 * kDay, kNow - 1}));
    EXPECT_EQ(history("/w/expired"), History{kNow - 40 * kDay});
  }
}

TEST_F(FrecencyStore, PurgeDeletesRewritesAndKeeps) {
  struct Case {
    const char* path;
    History before;
    std::optional<History> after;
  };
  const std::uint64_t old = kNow - 31 * kDay;
  const Case cases[] = {
      {"/w/empty", {}, std::nullopt},
      {"/w/all-old", {old, old + 1}, std::nullopt},
      {"/w/mixed", {old, old + 1, kNow - 3, kNow - 2, kNow - 1}, History{kNow - 3, kNow - 2, kNow - 1}},
      {"/w/at-cutoff", {kNow - 30 * kDay, kNow}, History{kNow - 30 * kDay, kNow}},
      // Only leading times count: a late old time stays.
      {"/w/unordered", {kNow - 1, old}, History{kNow - 1, old}},
  };
  for (const Case& c : cases) store(c.path, c.before);
  log::CaptureForTest capture;
  ASSERT_TRUE(tracker().purge_stale_data().has_value());
  for (const Case& c : cases) EXPECT_EQ(history(c.path), c.after) << c.path;
  const auto lines = capture.lines();
  ASSERT_EQ(count_log_lines(lines, "Frecency GC purged entries"), 1u);
  // The empty and the all-old record are deleted and the mixed one is shortened. The other two are
  // unchanged and not counted.
  EXPECT_EQ(count_log_lines(lines, "deleted=2 pruned=1"), 1u);

  // Nothing left to do: no change and no message.
  log::CaptureForTest again;
  ASSERT_TRUE(tracker().purge_stale_data().has_value());
  // "/w/unordered" still holds an old time behind a young one, so this also shows that such a
  // record is not counted as work on each purge.
  EXPECT_EQ(count_log_lines(again.lines(), "Frecency GC purged entries"), 0u);
}

// A full map: the write that does not fit is dropped visibly and counted; purging expired times makes room.
TEST_F(FrecencyStore, FullMapIsCountedVisibleAndPurged) {
  const EnvSpec tiny{kFrecencyDb, 16 * 4096, 12582912, 0};
  // SetUp has already made a store with the normal spec. It is closed, then its files are removed,
  // so that the small one starts from nothing.
  tracker_.reset();
  fs::remove_all(dir());
  open(tiny);
  log::CaptureForTest capture;

  // Fill with times that expire later.
  now_ = kNow - 40 * kDay;
  // These times are live while the clock stands here, so a purge can free nothing yet. They are 40
  // days old once the clock returns to kNow.
  int stored = 0;
  // The bound only ends the test if the map never fills; the loop is meant to stop at the first
  // write that fails.
  for (; stored < 100000; ++stored) {
    if (!tracker().track_access_shared(fmt::format("/w/file{}", stored)).has_value()) break;
  }
  ASSERT_LT(stored, 100000);
  EXPECT_EQ(tracker().dropped_writes(), 1u);
  EXPECT_FALSE(tracker().healthy());

  // Still full of live times: the next write that does not fit is dropped again, reported and counted; the
  // unhealthy message stays single.
  std::string late;
  std::expected<void, Error> r;
  // Some writes may still fit after the first failure, so new paths are tried until one fails.
  // Writes that land do not count as dropped, which is why the total below is 2.
  for (int i = 0; i < 1000; ++i) {
    late = fmt::format("/w/late{}", i);
    r = tracker().track_access_shared(late);
    if (!r.has_value()) break;
  }
  ASSERT_FALSE(r.has_value());
  // A full map can show up while putting the record or only at the commit, so either error is
  // accepted.
  EXPECT_TRUE(r.error().is<Error::DbWrite>() || r.error().is<Error::DbCommit>()) << r.error().display();
  EXPECT_NE(r.error().display().find("MDB_MAP_FULL"), std::string::npos) << r.error().display();
  EXPECT_EQ(tracker().dropped_writes(), 2u);
  EXPECT_EQ(history(late), std::nullopt);
  auto lines = capture.lines();
  EXPECT_EQ(count_log_lines(lines, "LMDB tracker marked unhealthy"), 1u);
  EXPECT_GE(count_log_lines(lines, "MDB_MAP_FULL"), 2u);
  EXPECT_GE(count_log_lines(lines, "path=\"" + late + "\""), 1u);

  // Thirty-one days later the old times are purged by the next write that does not fit, and it lands.
  now_ = kNow;
  ASSERT_TRUE(tracker().track_access_shared(late).has_value());
  EXPECT_EQ(history(late), History{kNow});
  EXPECT_EQ(tracker().dropped_writes(), 2u);
  lines = capture.lines();
  // The capture covers the whole test, so the two failed writes before logged no purge: they had
  // no expired times to remove.
  EXPECT_EQ(count_log_lines(lines, "Frecency GC purged entries"), 1u);
}

// Two processes recording into one store at the same time lose no access.
TEST_F(FrecencyStore, TwoProcessesRecordingAtOnceLoseNothing) {
  constexpr int kRounds = 25;
  std::vector<std::string> a = {QUARN_FRECENCY_PROBE, "record", dir().string(), std::to_string(kRounds), "/w/common"};
  // Copied before the private paths are added, so both processes also record "/w/common" and
  // compete for that record.
  std::vector<std::string> b = a;
  for (int i = 0; i < 8; ++i) {
    a.push_back(fmt::format("/w/a{}", i));
    b.push_back(fmt::format("/w/b{}", i));
  }
  // Both are started before either is waited for; otherwise they would run one after the other and
  // nothing would overlap.
  testing::Child first(a);
  testing::Child second(b);
  ASSERT_EQ(first.wait(), 0);
  ASSERT_EQ(second.wait(), 0);
  for (int i = 0; i < 8; ++i) {
    for (const auto& p : {fmt::format("/w/a{}", i), fmt::format("/w/b{}", i)}) {
      auto h = history(p);
      ASSERT_TRUE(h.has_value()) << p;
      EXPECT_EQ(h->size(), static_cast<std::size_t>(kRounds)) << p;
    }
  }
  auto common = history("/w/common");
  ASSERT_TRUE(common.has_value());
  // 2 * 25 = 50, below the limit of 128, so pruning cannot hide a lost access. Only counts are
  // compared, because the probes do not use the fixture's clock.
  EXPECT_EQ(common->size(), static_cast<std::size_t>(2 * kRounds));
}

}  // namespace
}  // namespace quarn_search::dbs
