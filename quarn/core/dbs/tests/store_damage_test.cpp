// Stores whose files cannot back their mappings: a data file damaged on disk or cut short under an open
// store, and a file system without room for the reader table. Each must fail its own store's calls and
// leave the process (and every other store) alive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/blake3/blake3.h"
#include "common/testing/temp_tree.h"
#include "quarn/core/dbs/env_pool.h"
#include "quarn/core/dbs/frecency.h"
#include "platform/mapping/read_scope.h"
#include "quarn/core/dbs/query_tracker.h"
#include "quarn/core/dbs/tests/dbs_test_support.h"
#include "quarn/core/log/logger.h"

namespace quarn_search::dbs::damage_test {
namespace {

namespace fs = std::filesystem;
using common::testing::TempTree;

constexpr std::uint64_t kNow = 1'800'000'000;
constexpr std::string_view kDamaged = "LMDB error: MDB_CORRUPTED: Located page was wrong type";

std::string key_of(std::string_view path) {
  const auto d = common::blake3::hash(path);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

std::string path_of(int i) { return "/w/src/file" + std::to_string(i) + ".rs"; }

// 220 histories of one access each: with the two meta pages a 32 KiB data file.
void fill_store(const fs::path& dir, const EnvSpec& spec) {
  auto env = SharedEnv::get_or_open(dir, spec);
  ASSERT_TRUE(env.has_value()) << env.error().display();
  auto dbi = open_main_db(**env);
  ASSERT_TRUE(dbi.has_value());
  std::vector<std::pair<std::string, std::string>> records;
  for (int i = 0; i < 220; ++i) records.emplace_back(key_of(path_of(i)), encode_history(History{kNow - 60}));
  testing::put_raw_many(**env, *dbi, records);
}

// Overwrites every page after the two meta pages from byte 16 on (the page header stays) with bytes of
// a seeded generator.
void damage_pages(const fs::path& data, unsigned seed) {
  std::fstream f(data, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f.is_open());
  const auto size = fs::file_size(data);
  std::mt19937 gen(seed);
  std::string noise(4096 - 16, '\0');
  for (std::uint64_t page = 2; page * 4096 < size; ++page) {
    for (char& c : noise) c = static_cast<char>(gen() & 0xFF);
    f.seekp(static_cast<std::streamoff>(page * 4096 + 16));
    f.write(noise.data(), static_cast<std::streamsize>(noise.size()));
  }
  ASSERT_TRUE(f.good());
}

std::expected<void, Error> open_store(const fs::path& dir, std::string_view name) {
  if (name == "frecency") {
    auto t = FrecencyTracker::open(dir, kFrecencySpec, [] { return kNow; });
    if (!t) return std::unexpected(t.error());
    return {};
  }
  auto t = QueryTracker::open(dir);
  if (!t) return std::unexpected(t.error());
  return {};
}

const EnvSpec& spec_of(std::string_view name) { return name == "frecency" ? kFrecencySpec : kQuerySpec; }

// A healthy store next to the damaged one keeps working.
void expect_healthy_store_works(const fs::path& dir) {
  auto other = FrecencyTracker::open(dir, kFrecencySpec, [] { return kNow; });
  ASSERT_TRUE(other.has_value()) << other.error().display();
  ASSERT_TRUE(other->track_access_shared("/x/a.rs").has_value());
  auto h = other->read_history("/x/a.rs");
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(*h, History{kNow});
  const FrecencyReader r = other->reader();
  EXPECT_GT(FrecencyTracker::access_score(r, "/x/a.rs", PickerMode::Ai), 0.0);
}

TEST(MapGuard, FaultInsideTheScopeReadsZerosOutsideItStillKills) {
  TempTree t;
  const fs::path file = t.root() / "one-page";
  std::ofstream(file) << std::string(4096, 'x');
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* map = ::mmap(nullptr, 3 * 4096, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  ASSERT_NE(map, MAP_FAILED);
  const volatile char* bytes = static_cast<const char*>(map);

  // The process dies as before for a fault no scope claims, also right after a scope ended.
  { platform::mapping::MappingReadScope done(map, 4096); }
  EXPECT_DEATH((void)bytes[2 * 4096], "");
  {
    platform::mapping::MappingReadScope outer(map, 3 * 4096);
    EXPECT_EQ(bytes[0], 'x');
    EXPECT_FALSE(outer.faulted());
    EXPECT_FALSE(platform::mapping::read_faulted());
    {
      platform::mapping::MappingReadScope inner(map, 3 * 4096);
      EXPECT_EQ(bytes[4096 + 7], '\0');  // past the file's end
      EXPECT_TRUE(inner.faulted());
      EXPECT_TRUE(platform::mapping::read_faulted());
    }
    EXPECT_TRUE(outer.faulted()) << "a fault of an inner scope is one of the outer scope";
  }
  EXPECT_FALSE(platform::mapping::read_faulted());
  ::munmap(map, 3 * 4096);
}

// Random bytes over a 32 KiB store's pages lead LMDB's reads past the file's end (most seeds) or only to
// pages it rejects itself (the others: they open, and a call that does meet such a read fails alone).
TEST(StoreDamage, DamagedDataFileFailsItsOwnOpenOnly) {
  const std::pair<unsigned, bool> seeds[] = {{1, true}, {2, true}, {3, true}, {6, false}, {11, false}};
  for (const std::string_view name : {"frecency", "query"}) {
    for (const auto& [seed, faults] : seeds) {
      SCOPED_TRACE(std::string(name) + " seed " + std::to_string(seed));
      TempTree t;
      const fs::path dir = t.root() / "damaged";
      fill_store(dir, spec_of(name));
      ASSERT_EQ(fs::file_size(dir / "data.mdb"), 32768u);
      damage_pages(dir / "data.mdb", seed);

      log::CaptureForTest capture;
      for (int attempt = 0; attempt < 2; ++attempt) {  // a later open finds the same damage
        if (!faults) {
          auto tracker = FrecencyTracker::open(dir, spec_of(name), [] { return kNow; });
          ASSERT_TRUE(tracker.has_value()) << tracker.error().display();
          const FrecencyReader reader = tracker->reader();
          for (int i = 0; i < 220; ++i) {
            (void)tracker->read_history(path_of(i));
            (void)FrecencyTracker::access_score(reader, path_of(i), PickerMode::Ai);
          }
          (void)tracker->purge_stale_data();
          continue;
        }
        auto opened = open_store(dir, name);
        ASSERT_FALSE(opened.has_value());
        EXPECT_TRUE(opened.error().is<Error::DbRead>());
        EXPECT_EQ(opened.error().display(),
                  "Failed to read from " + std::string(name) + " database: " + std::string(kDamaged));
      }
      if (faults) {
        std::size_t logged = 0;
        for (const auto& line : capture.lines()) logged += line.find("LMDB data file is damaged") != std::string::npos;
        EXPECT_EQ(logged, 2u) << "once per opened environment";
      }
      expect_healthy_store_works(t.root() / "healthy");
    }
  }
}

// The data file loses its pages while the store is open (cut back to the two meta pages).
TEST(StoreDamage, DataFileCutShortUnderAnOpenFrecencyStoreFailsItsCallsOnly) {
  TempTree t;
  const fs::path dir = t.root() / "frecency";
  fill_store(dir, kFrecencySpec);
  auto tracker = FrecencyTracker::open(dir, kFrecencySpec, [] { return kNow; });
  ASSERT_TRUE(tracker.has_value()) << tracker.error().display();
  const FrecencyReader before = tracker->reader();
  ASSERT_GT(FrecencyTracker::access_score(before, path_of(7), PickerMode::Ai), 0.0);
  ASSERT_EQ(::truncate((dir / "data.mdb").c_str(), 8192), 0);

  EXPECT_EQ(FrecencyTracker::access_score(before, path_of(7), PickerMode::Ai), 0.0);
  EXPECT_TRUE(tracker->env()->damaged());
  const auto expect_damaged = [](const auto& result) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "Failed to read from frecency database: " + std::string(kDamaged));
  };
  expect_damaged(tracker->read_history(path_of(7)));
  expect_damaged(tracker->track_access_shared(path_of(8), path_of(9)));
  expect_damaged(tracker->copy_history(path_of(1), "/w/new.rs"));
  expect_damaged(tracker->purge_stale_data());
  expect_damaged(tracker->seconds_since_last_access(path_of(7)));
  EXPECT_FALSE(tracker->reader().has_txn());
  EXPECT_EQ(FrecencyTracker::access_score(before, path_of(7), PickerMode::Editor), 0.0);
  // Nothing was written back over what is left of the file.
  EXPECT_EQ(fs::file_size(dir / "data.mdb"), 8192u);

  expect_healthy_store_works(t.root() / "healthy");
}

// Whichever call meets the cut-short file first contains the fault and reports it.
TEST(StoreDamage, EveryFrecencyCallContainsTheFaultItHitsFirst) {
  using Call = std::function<bool(FrecencyTracker&, const FrecencyReader&)>;  // true: the call failed
  const std::pair<const char*, Call> calls[] = {
      {"read_history", [](FrecencyTracker& f, const FrecencyReader&) { return !f.read_history(path_of(3)); }},
      {"track_access_shared", [](FrecencyTracker& f, const FrecencyReader&) { return !f.track_access_shared(path_of(3)); }},
      {"copy_history", [](FrecencyTracker& f, const FrecencyReader&) { return !f.copy_history(path_of(3), "/w/n.rs"); }},
      {"purge_stale_data", [](FrecencyTracker& f, const FrecencyReader&) { return !f.purge_stale_data(); }},
      {"access_score",
       [](FrecencyTracker&, const FrecencyReader& r) {
         return FrecencyTracker::access_score(r, path_of(3), PickerMode::Ai) == 0.0;
       }},
  };
  for (const auto& [what, call] : calls) {
    SCOPED_TRACE(what);
    TempTree t;
    const fs::path dir = t.root() / "frecency";
    fill_store(dir, kFrecencySpec);
    auto tracker = FrecencyTracker::open(dir, kFrecencySpec, [] { return kNow + 40 * 86400; });
    ASSERT_TRUE(tracker.has_value());
    const FrecencyReader reader = tracker->reader();
    ASSERT_EQ(::truncate((dir / "data.mdb").c_str(), 8192), 0);
    EXPECT_TRUE(call(*tracker, reader));
    EXPECT_TRUE(tracker->env()->damaged());
    EXPECT_EQ(fs::file_size(dir / "data.mdb"), 8192u);
  }
}

TEST(StoreDamage, DataFileCutShortUnderAnOpenQueryStoreFailsItsLookupsOnly) {
  TempTree t;
  const fs::path dir = t.root() / "query";
  fill_store(dir, kQuerySpec);
  auto tracker = QueryTracker::open(dir);
  ASSERT_TRUE(tracker.has_value()) << tracker.error().display();
  ASSERT_TRUE(tracker->get_last_query_entry("main", "/w", 1).has_value());
  ASSERT_EQ(::truncate((dir / "data.mdb").c_str(), 8192), 0);
  for (int i = 0; i < 2; ++i) {
    auto entry = tracker->get_last_query_entry("main", "/w", 1);
    ASSERT_FALSE(entry.has_value());
    EXPECT_EQ(entry.error().display(), "Failed to read from query database: " + std::string(kDamaged));
  }
  EXPECT_TRUE(tracker->env()->damaged());
  expect_healthy_store_works(t.root() / "healthy");
}

// A small tmpfs of the test's own; skipped where mounting is not permitted.
class FullFileSystem : public ::testing::Test {
 protected:
  void mount_tmpfs(std::size_t bytes) {
    mount_ = tree_.root() / "mnt";
    fs::create_directory(mount_);
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", mount_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    mounted_ = true;
  }
  // Writes a file until the file system is full.
  void fill() {
    const fs::path filler = mount_ / "filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    off_t written = 0;
    for (;;) {
      const ssize_t n = ::write(fd, block.data(), block.size());
      if (n <= 0) break;
      written += n;
    }
    ASSERT_EQ(errno, ENOSPC);
    ASSERT_GT(written, 0);
    ::close(fd);
  }
  void TearDown() override {
    if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
  }
  TempTree tree_;
  fs::path mount_;
  bool mounted_ = false;
};

TEST_F(FullFileSystem, NoRoomForTheReaderTableFailsTheOpenWithAnError) {
  mount_tmpfs(64 * 1024);
  if (IsSkipped()) return;
  // An existing reader table that was made sparse meets the same check as a new one.
  fs::create_directory(mount_ / "sparse");
  { std::ofstream(mount_ / "sparse" / "lock.mdb"); }
  ASSERT_EQ(::truncate((mount_ / "sparse" / "lock.mdb").c_str(), 65664), 0);
  fill();
  for (const std::string_view name : {"frecency", "query"}) {
    for (const char* dir : {"db", "sparse"}) {
      SCOPED_TRACE(std::string(name) + " " + dir);
      auto opened = open_store(mount_ / dir, name);
      ASSERT_FALSE(opened.has_value());
      ASSERT_TRUE(opened.error().is<Error::EnvOpen>()) << opened.error().display();
      EXPECT_EQ(opened.error().display(), "Failed to open " + std::string(name) +
                                              " database env: I/O error: No space left on device (os error 28)");
    }
  }
  expect_healthy_store_works(tree_.root() / "healthy");
}

}  // namespace
}  // namespace quarn_search::dbs::damage_test
