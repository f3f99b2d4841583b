#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "common/testing/temp_tree.h"
#include "platform/fs/fault_injection.h"
#include "quarn/core/log/init.h"

namespace quarn_search::log {
namespace {

namespace fs = std::filesystem;

TEST(RunLogName, SplitAndFormat) {
  struct Case {
    fs::path configured;
    std::string run;
  };
  const Case cases[] = {
      {"/state/quarn/quarn_mcp.log", "/state/quarn/quarn_mcp+5+42.log"},
      {"logs/run", "logs/run+5+42.log"},
      {"quarn_mcp.log", "quarn_mcp+5+42.log"},
      {"d/archive.tar.gz", "d/archive.tar+5+42.gz"},
      {"d/.hidden", "d/.hidden+5+42.log"},
      {"d/..", "d/quarn+5+42.log"},
      {"/", "./quarn+5+42.log"},
      {std::string("d/bad\xff.log"), "d/quarn+5+42.log"},
      {std::string("d/ok.\xfe"), "d/ok+5+42.log"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_log_path(split_log_path(c.configured), 5, 42).native(), c.run) << c.configured;
  }
  // A trailing separator does not change the file name, as with any path join.
  EXPECT_EQ(run_log_path(split_log_path("a/logs/"), 5, 42).native(), "a/logs+5+42.log");
}

class RotateTest : public testing::Test {
 protected:
  // Creates a file with the given modification time (seconds since the epoch).
  void make(const std::string& name, long mtime) {
    std::ofstream(dir_ / name) << "x";
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().native());
    return out;
  }
  const common::testing::TempTree tree_{"quarn-rotate"};
  const fs::path dir_ = tree_.root();
};

const IsAlive kNoneAlive = [](std::uint32_t) { return false; };

TEST_F(RotateTest, KeepsNewestTwentyOfStemAndExtension) {
  for (int i = 0; i < 26; ++i) make("quarn_mcp+" + std::to_string(1000 + i) + "+" + std::to_string(5000 + i) + ".log", 1000 + i);
  make("quarn_mcp+1+1.txt", 1);    // other extension
  make("other+1+1.log", 1);        // other stem
  make("quarn_mcp.log", 1);        // the configured file itself
  rotate_logs(dir_, "quarn_mcp", "log", 20, kNoneAlive);
  const auto left = names();
  EXPECT_EQ(left.size(), 23u);
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(left.count("quarn_mcp+" + std::to_string(1000 + i) + "+" + std::to_string(5000 + i) + ".log"));
  for (int i = 6; i < 26; ++i) EXPECT_TRUE(left.count("quarn_mcp+" + std::to_string(1000 + i) + "+" + std::to_string(5000 + i) + ".log"));
  EXPECT_TRUE(left.count("quarn_mcp+1+1.txt"));
  EXPECT_TRUE(left.count("other+1+1.log"));
  EXPECT_TRUE(left.count("quarn_mcp.log"));
}

TEST_F(RotateTest, NeverDeletesFileOfRunningProcess) {
  // The oldest file belongs to a live process (e.g. the shared service): it survives pruning.
  make("s+1+777.log", 1);
  for (int i = 0; i < 4; ++i) make("s+" + std::to_string(10 + i) + "+" + std::to_string(100 + i) + ".log", 10 + i);
  rotate_logs(dir_, "s", "log", 2, [](std::uint32_t pid) { return pid == 777; });
  EXPECT_EQ(names(), (std::set<std::string>{"s+1+777.log", "s+12+102.log", "s+13+103.log"}));
}

TEST_F(RotateTest, NothingPrunedAtOrBelowRetentionOrWithoutDirectory) {
  for (int i = 0; i < 3; ++i) make("s+" + std::to_string(i) + "+9.log", i);
  rotate_logs(dir_, "s", "log", 3, kNoneAlive);
  EXPECT_EQ(names().size(), 3u);
  rotate_logs(dir_ / "missing", "s", "log", 0, kNoneAlive);  // unlistable: ignored
}

TEST_F(RotateTest, SymlinkJudgedByItsOwnTime) {
  make("s+1+1.log", 100);
  make("s+2+2.log", 200);
  ASSERT_EQ(::symlink("s+1+1.log", (dir_ / "s+3+3.log").c_str()), 0);
  const struct timespec old[2] = {{50, 0}, {50, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "s+3+3.log").c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  rotate_logs(dir_, "s", "log", 2, kNoneAlive);
  EXPECT_EQ(names(), (std::set<std::string>{"s+1+1.log", "s+2+2.log"}));
}

// A directory that cannot be listed, or whose listing fails at once, deletes nothing; a run file whose time
// cannot be read (gone since the listing) is neither counted nor deleted.
TEST_F(RotateTest, FailedListingOrStatDeletesNothingItCannotJudge) {
  for (int i = 0; i < 4; ++i) make("s+" + std::to_string(i) + "+9.log", 10 + i);
  const auto all = names();
  for (int error : {EACCES, ENOENT}) {
    platform::fs::FaultInjectingFileSystem files;
    files.fail_open_directory(dir_.string(), error);
    rotate_logs(dir_, "s", "log", 1, kNoneAlive, &files);
    EXPECT_EQ(names(), all) << error;
  }
  platform::fs::FaultInjectingFileSystem broken_listing;
  broken_listing.fail_list(dir_.string(), EIO);
  rotate_logs(dir_, "s", "log", 1, kNoneAlive, &broken_listing);
  EXPECT_EQ(names(), all);

  // The newest file cannot be stat'ed: of the other three, the newest two stay.
  platform::fs::FaultInjectingFileSystem files;
  files.fail_stat((dir_ / "s+3+9.log").string(), ENOENT);
  rotate_logs(dir_, "s", "log", 2, kNoneAlive, &files);
  EXPECT_EQ(names(), (std::set<std::string>{"s+1+9.log", "s+2+9.log", "s+3+9.log"}));
}

// A listing that breaks off after its first batch prunes only among the files it gave: the newest runs
// of the whole directory always stay, and files never listed are not touched.
TEST_F(RotateTest, ListingThatBreaksOffKeepsTheNewest) {
  constexpr int kFiles = 400;  // several listing batches
  constexpr std::size_t kRetain = 5;
  auto name_of = [](int i) { return "quarn+" + std::to_string(100000 + i) + "+9.log"; };
  for (int i = 0; i < kFiles; ++i) make(name_of(i), 1000 + i);
  platform::fs::FaultInjectingFileSystem files;
  files.fail_list(dir_.string(), EIO, 1);
  rotate_logs(dir_, "quarn", "log", kRetain, kNoneAlive, &files);
  const auto left = names();
  for (int i = kFiles - static_cast<int>(kRetain); i < kFiles; ++i) EXPECT_TRUE(left.count(name_of(i))) << i;
  EXPECT_GT(left.size(), kRetain);                           // files after the break were not judged ...
  EXPECT_LT(left.size(), static_cast<std::size_t>(kFiles));  // ... those before it were
}

TEST(ProcessAlive, SelfYesNonsenseNo) {
  EXPECT_TRUE(process_alive(static_cast<std::uint32_t>(::getpid())));
  EXPECT_FALSE(process_alive(0));
  EXPECT_FALSE(process_alive(0xFFFFFFF0u));
}

}  // namespace
}  // namespace quarn_search::log
