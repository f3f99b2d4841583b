#include "quarn/core/dbs/env_pool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "quarn/core/dbs/frecency.h"
#include "quarn/core/dbs/tests/dbs_test_support.h"
#include "common/testing/temp_tree.h"
#include "platform/fs/fault_injection.h"
#include "quarn/core/log/logger.h"

namespace quarn_search::dbs {
namespace {

namespace fs = std::filesystem;
using common::testing::TempTree;

constexpr EnvSpec kSpec{"frecency", 10485760, 12582912, 0};

std::size_t count_lines(const std::vector<std::string>& lines, std::string_view needle) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.find(needle) != std::string::npos;
  return n;
}

// Records one access in a store of its own and releases it again.
void record_and_close(const fs::path& dir, std::string_view path) {
  auto tracker = FrecencyTracker::open(dir);
  ASSERT_TRUE(tracker.has_value()) << tracker.error().display();
  ASSERT_TRUE(tracker->track_access_shared(path).has_value());
}

TEST(EnvPool, OneHandlePerDirectoryAndOptionsMustMatch) {
  TempTree t;
  const fs::path dir = t.root() / "db";
  auto a = SharedEnv::get_or_open(dir, kSpec);
  ASSERT_TRUE(a.has_value()) << a.error().display();
  auto b = SharedEnv::get_or_open(dir, kSpec);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->get(), b->get());

  // A symbolic link to the directory reaches the same entry.
  fs::create_directory_symlink(dir, t.root() / "link");
  auto c = SharedEnv::get_or_open(t.root() / "link", kSpec);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(a->get(), c->get());

  for (const EnvSpec other : {EnvSpec{"query", kSpec.map_size, kSpec.size_cap, 0},
                              EnvSpec{"frecency", kSpec.map_size * 2, kSpec.size_cap, 0},
                              EnvSpec{"frecency", kSpec.map_size, kSpec.size_cap, 4}}) {
    auto d = SharedEnv::get_or_open(dir, other);
    ASSERT_FALSE(d.has_value());
    EXPECT_TRUE(d.error().is<Error::EnvSpecMismatch>());
    if (other.name == "query") {
      EXPECT_EQ(d.error().display(),
                "LMDB env at " + fs::canonical(dir).string() +
                    " is already open as the 'frecency' database with different options; requested by 'query'. "
                    "Use a distinct path per database.");
    }
  }
}

TEST(EnvPool, ReopenAfterReleaseOpensAFreshEnvironmentOnTheSameData) {
  TempTree t;
  const fs::path dir = t.root() / "db";
  ASSERT_NO_FATAL_FAILURE(record_and_close(dir, "/w/a.rs"));
  auto tracker = FrecencyTracker::open(dir);
  ASSERT_TRUE(tracker.has_value()) << tracker.error().display();
  auto h = tracker->read_history("/w/a.rs");
  ASSERT_TRUE(h.has_value());
  ASSERT_TRUE(h->has_value());
  EXPECT_EQ((*h)->size(), 1u);
}

TEST(EnvPool, ReaderSlotsFromTheEnvironmentVariable) {
  const std::pair<std::optional<std::string_view>, std::uint32_t> cases[] = {
      {std::nullopt, 1024}, {"126", 126}, {"125", 1024},   {"0", 1024},         {"-5", 1024},
      {"4294967296", 1024}, {"", 1024},   {" 500 ", 500},  {"+300", 300},        {"3O0", 1024},
      {"\xff" "300", 1024}, {"+", 1024},  {"4294967295", 4294967295u}, {"\t200\n", 200},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(max_readers_from(value), expected) << (value ? std::string(*value) : "<unset>");
  }
}

// The reader count that LMDB really uses, as its own tool reports it.
TEST(EnvPool, MdbStatShowsTheReaderCount) {
  TempTree t;
  for (const auto& [value, expected] : {std::pair<const char*, const char*>{" 500 ", "Max readers: 500"},
                                        {"125", "Max readers: 1024"}}) {
    const fs::path dir = t.root() / (std::string("db") + value);
    ::setenv("QUARN_LMDB_MAX_READERS", value, 1);
    auto env = SharedEnv::get_or_open(dir, kSpec);
    ::unsetenv("QUARN_LMDB_MAX_READERS");
    ASSERT_TRUE(env.has_value());
    const std::string stat = testing::run("mdb_stat -e " + testing::quote(dir.string()));
    EXPECT_NE(stat.find(expected), std::string::npos) << stat;
  }
}

TEST(EnvPool, DataFileAboveTheSizeCapIsErasedAtOpen) {
  TempTree t;
  const fs::path dir = t.root() / "db";
  ASSERT_NO_FATAL_FAILURE(record_and_close(dir, "/w/a.rs"));
  // At the cap the data stays.
  fs::resize_file(dir / "data.mdb", 12582912);
  {
    log::CaptureForTest capture;
    auto tracker = FrecencyTracker::open(dir);
    ASSERT_TRUE(tracker.has_value()) << tracker.error().display();
    auto h = tracker->read_history("/w/a.rs");
    ASSERT_TRUE(h.has_value() && h->has_value());
    EXPECT_EQ(count_lines(capture.lines(), "exceeds size cap"), 0u);
  }
  // One byte more and both files go before the open.
  fs::resize_file(dir / "data.mdb", 12582913);
  log::CaptureForTest capture;
  auto tracker = FrecencyTracker::open(dir);
  ASSERT_TRUE(tracker.has_value()) << tracker.error().display();
  auto h = tracker->read_history("/w/a.rs");
  ASSERT_TRUE(h.has_value());
  EXPECT_FALSE(h->has_value());
  const auto lines = capture.lines();
  ASSERT_EQ(count_lines(lines, "LMDB db exceeds size cap, erasing"), 1u);
  for (const auto& l : lines) {
    if (l.find("exceeds size cap") == std::string::npos) continue;
    EXPECT_NE(l.find("ERROR"), std::string::npos) << l;
    EXPECT_NE(l.find("size=12582913"), std::string::npos) << l;
    EXPECT_NE(l.find("cap=12582912"), std::string::npos) << l;
  }
}

// Erasing the files under a process that has the environment open would break LMDB's locking between
// the processes: the oversized file is kept and both processes keep sharing one environment.
TEST(EnvPool, OversizedDataFileHeldByAnotherProcessIsKept) {
  TempTree t;
  const fs::path dir = t.root() / "db";
  testing::Child holder({QUARN_FRECENCY_PROBE, "hold", dir.string()});
  ASSERT_EQ(holder.read_line(), "ready");
  fs::resize_file(dir / "data.mdb", 12582913);

  log::CaptureForTest capture;
  auto tracker = FrecencyTracker::open(dir);
  ASSERT_TRUE(tracker.has_value()) << tracker.error().display();
  EXPECT_EQ(fs::file_size(dir / "data.mdb"), 12582913u);
  EXPECT_EQ(count_lines(capture.lines(), "another process holds it; not erasing"), 1u);
  EXPECT_EQ(count_lines(capture.lines(), "LMDB db exceeds size cap, erasing"), 0u);
  ASSERT_TRUE(tracker->track_access_shared("/w/shared.rs").has_value());
  holder.close_stdin();
  EXPECT_EQ(holder.wait(), 0);
}

// A process that died holding a read transaction leaves its reader slot taken while other processes keep
// the environment open (the first opener alone would reset the table); the next open frees it.
TEST(EnvPool, StaleReaderSlotsOfDeadProcessesAreReclaimedAtOpen) {
  TempTree t;
  const fs::path dir = t.root() / "db";
  testing::Child holder({QUARN_FRECENCY_PROBE, "hold", dir.string()});
  ASSERT_EQ(holder.read_line(), "ready");
  testing::Child reader({QUARN_FRECENCY_PROBE, "read", dir.string()});
  ASSERT_EQ(reader.read_line(), "ready");
  reader.kill_now();
  reader.wait();

  log::CaptureForTest capture;
  auto env = SharedEnv::get_or_open(dir, kSpec);
  ASSERT_TRUE(env.has_value()) << env.error().display();
  const auto lines = capture.lines();
  ASSERT_EQ(count_lines(lines, "reclaimed stale LMDB reader slots at open"), 1u);
  EXPECT_EQ(count_lines(lines, "cleared_count=1 db=\"frecency\""), 1u);
  holder.close_stdin();
  EXPECT_EQ(holder.wait(), 0);
}

int g_vanish_attempts = 0;

TEST(EnvPool, TransientOpenFailuresAreRetried) {
  TempTree t;
  const fs::path dir = t.root() / "db";
  // The directory disappears under the first two attempts and is back for the third.
  g_vanish_attempts = 2;
  dbs::testing::set_before_open_hook([](const fs::path& d, int attempt) {
    if (attempt < g_vanish_attempts) {
      fs::remove_all(d);
    } else {
      fs::create_directories(d);
    }
  });
  {
    log::CaptureForTest capture;
    auto env = SharedEnv::get_or_open(dir, kSpec);
    ASSERT_TRUE(env.has_value()) << env.error().display();
    const auto lines = capture.lines();
    EXPECT_EQ(count_lines(lines, "transient LMDB env open error, retrying"), 2u);
    EXPECT_EQ(count_lines(lines, "transient_retries=2"), 1u);
  }
  // Never back: the ninth failure is the caller's.
  g_vanish_attempts = 1000;
  const fs::path other = t.root() / "gone";
  auto env = SharedEnv::get_or_open(other, kSpec);
  dbs::testing::set_before_open_hook(nullptr);
  ASSERT_FALSE(env.has_value());
  EXPECT_TRUE(env.error().is<Error::EnvOpen>());
  EXPECT_EQ(env.error().display().rfind("Failed to open frecency database env: I/O error: ", 0), 0u)
      << env.error().display();
}

// A directory that cannot be made canonical opens nothing (the pool gets no entry: the next open of the
// directory is a fresh one); a data file whose size cannot be read is never erased.
TEST(EnvPool, FileSystemFaultsOpenNothingAndEraseNothing) {
  TempTree t;
  const fs::path dir = t.root() / "db";
  ASSERT_NO_FATAL_FAILURE(record_and_close(dir, "/w/a.rs"));

  {
    platform::fs::FaultInjectingFileSystem refuses;
    refuses.fail_canonical(dir.string(), EACCES);
    auto env = SharedEnv::get_or_open(dir, kSpec, &refuses);
    ASSERT_FALSE(env.has_value());
    const auto* open_error = env.error().get_if<Error::EnvOpen>();
    ASSERT_NE(open_error, nullptr) << env.error().display();
    EXPECT_EQ(open_error->source.kind, LmdbError::Kind::Io);
    EXPECT_EQ(open_error->source.code, EACCES);
    // Under another name: an entry left by the failed open would be a mismatch.
    auto again = SharedEnv::get_or_open(dir, EnvSpec{"query", kSpec.map_size, kSpec.size_cap, 0});
    EXPECT_TRUE(again.has_value()) << again.error().display();
  }

  fs::resize_file(dir / "data.mdb", 12582913);
  platform::fs::FaultInjectingFileSystem unsized;
  unsized.fail_stat((fs::canonical(dir) / "data.mdb").string(), EIO);
  log::CaptureForTest capture;
  auto env = SharedEnv::get_or_open(dir, kSpec, &unsized);
  ASSERT_TRUE(env.has_value()) << env.error().display();
  EXPECT_EQ(unsized.calls((fs::canonical(dir) / "data.mdb").string()), 1u);
  EXPECT_EQ(fs::file_size(dir / "data.mdb"), 12582913u);
  EXPECT_EQ(count_lines(capture.lines(), "exceeds size cap"), 0u);
}

TEST(EnvPool, DirectoryThatCannotBeCreated) {
  TempTree t;
  t.file("plain", "x");
  auto env = SharedEnv::get_or_open(t.root() / "plain" / "db", kSpec);
  ASSERT_FALSE(env.has_value());
  EXPECT_TRUE(env.error().is<Error::CreateDir>());
  EXPECT_EQ(env.error().display().rfind("Failed to create directory: ", 0), 0u) << env.error().display();
}

}  // namespace
}  // namespace quarn_search::dbs
