// The walk and content loading when the file system refuses: calls failed through the platform::fs seam.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "common/testing/temp_tree.h"
#include "quarn/core/walk/file_access.h"
#include "quarn/core/walk/native_walker.h"

namespace quarn_search::walk {
namespace {

using common::testing::TempTree;

// Fails the calls whose path (for an open by path) or name (for a call relative to a directory) is listed.
struct FaultyFs : platform::fs::FileSystem {
  std::map<std::string, int> open_directory_errors, open_regular_errors, stat_errors;
  int read_error = 0;

  static int lookup(const std::map<std::string, int>& m, const char* key) {
    auto it = m.find(key);
    return it == m.end() ? 0 : it->second;
  }
  int open_directory(int dir_fd, const char* name, bool no_follow = false) noexcept override {
    if (int e = lookup(open_directory_errors, name)) return -e;
    return FileSystem::open_directory(dir_fd, name, no_follow);
  }
  int open_regular(int dir_fd, const char* name, bool no_follow) noexcept override {
    if (int e = lookup(open_regular_errors, name)) return -e;
    return FileSystem::open_regular(dir_fd, name, no_follow);
  }
  int stat(int dir_fd, const char* name, bool follow, unsigned fields, platform::fs::FileStat& out) noexcept override {
    if (int e = lookup(stat_errors, name)) return -e;
    return FileSystem::stat(dir_fd, name, follow, fields, out);
  }
  long read(int fd, void* buf, std::size_t size) noexcept override {
    return read_error ? -read_error : FileSystem::read(fd, buf, size);
  }
};

struct Seen {
  std::mutex mu;
  std::set<std::string> files, dirs;
  std::map<std::string, bool> has_size;
};

std::expected<std::shared_ptr<const CompiledRuleSet>, WalkFailureKind> walk(const TempTree& t, FaultyFs& fs,
                                                                             Seen& seen) {
  NativeWalkSettings s;
  s.workers = 2;
  s.file_system = &fs;
  auto fn = [&](const NativeEntry& e) {
    std::string rel(e.path.substr(e.rel_start));
    std::lock_guard lock(seen.mu);
    if (e.kind == EntryKind::Directory) seen.dirs.insert(rel);
    if (e.kind == EntryKind::File) {
      seen.files.insert(rel);
      seen.has_size[rel] = e.has_size;
    }
    return Verdict::Continue;
  };
  return native_walk(t.root().string(), s, fn);
}

// A folder that cannot be opened (no permission, or gone since its parent was listed) is skipped with
// everything below it; the rest of the walk goes on and succeeds.
TEST(WalkFaults, UnopenableFolderIsSkippedWithItsContents) {
  for (int error : {EACCES, ENOENT, EMFILE}) {
    TempTree t("walk-faults");
    t.file("top.txt", "x");
    t.file("a/x.txt", "x");
    t.file("b/y.txt", "x");
    t.file("b/deeper/z.txt", "x");
    t.file("c/w.txt", "x");
    FaultyFs fs;
    fs.open_directory_errors[t.path("b").string()] = error;
    Seen seen;
    ASSERT_TRUE(walk(t, fs, seen)) << error;
    EXPECT_EQ(seen.files, (std::set<std::string>{"top.txt", "a/x.txt", "c/w.txt"})) << error;
    EXPECT_EQ(seen.dirs, (std::set<std::string>{"a", "b", "c"})) << error;
  }
}

TEST(WalkFaults, RootThatCannotBeOpenedFailsTheWalkByKind) {
  const std::pair<int, WalkFailureKind> cases[] = {
      {EACCES, WalkFailureKind::PermissionDenied}, {EPERM, WalkFailureKind::PermissionDenied},
      {ENOSPC, WalkFailureKind::NoSpace},          {ENOMEM, WalkFailureKind::NoSpace},
      {ENAMETOOLONG, WalkFailureKind::NameTooLong}, {ENOENT, WalkFailureKind::ReadFailed},
  };
  for (auto [error, kind] : cases) {
    TempTree t("walk-faults");
    t.file("a.txt", "x");
    FaultyFs fs;
    fs.open_directory_errors[t.root().string()] = error;
    Seen seen;
    auto r = walk(t, fs, seen);
    ASSERT_FALSE(r) << error;
    EXPECT_EQ(failure_name(r.error()), failure_name(kind)) << error;
    EXPECT_TRUE(seen.files.empty());
  }
}

// An ignore file that cannot be read counts as absent; one whose stat fails still reports its entry.
TEST(WalkFaults, UnreadableIgnoreFileAndFailedStat) {
  TempTree t("walk-faults");
  t.file(".gitignore", "*.log\n");
  t.file("sub/.gitignore", "*.tmp\n");
  t.file("sub/a.log", "x");
  t.file("sub/b.tmp", "x");
  t.file("sub/c.txt", "xyz");
  FaultyFs fs;
  fs.open_regular_errors[".gitignore"] = EACCES;  // both, opened relative to their folder
  fs.stat_errors["c.txt"] = EACCES;
  Seen seen;
  ASSERT_TRUE(walk(t, fs, seen));
  EXPECT_EQ(seen.files, (std::set<std::string>{".gitignore", "sub/.gitignore", "sub/a.log", "sub/b.tmp", "sub/c.txt"}));
  EXPECT_FALSE(seen.has_size["sub/c.txt"]);
  EXPECT_TRUE(seen.has_size["sub/b.tmp"]);

  // With the files readable, the same tree ignores both.
  FaultyFs plain;
  Seen again;
  ASSERT_TRUE(walk(t, plain, again));
  EXPECT_EQ(again.files, (std::set<std::string>{".gitignore", "sub/.gitignore", "sub/c.txt"}));
}

TEST(ContentLoading, FailedOpenOrReadGivesNoContent) {
  TempTree t("walk-faults");
  const auto text = t.file("a.txt", std::string(5000, 'a'));
  const auto blp = t.file("x.blp", std::string("BLP\0data", 8));
  FaultyFs readable;
  EXPECT_EQ(fs_util::read_file(text, &readable), std::string(5000, 'a'));
  EXPECT_TRUE(file_picker::sniff_binary_head(blp, &readable));
  for (int error : {ENOSPC, EIO, EACCES}) {
    FaultyFs failing_read;
    failing_read.read_error = error;
    EXPECT_EQ(fs_util::read_file(text, &failing_read), std::nullopt) << error;
    EXPECT_FALSE(file_picker::sniff_binary_head(blp, &failing_read)) << error;
    FaultyFs failing_open;
    failing_open.open_regular_errors[text.string()] = error;
    EXPECT_EQ(fs_util::read_file(text, &failing_open), std::nullopt) << error;
    EXPECT_EQ(fs_util::open_file(text, &failing_open), -1) << error;
  }
}

}  // namespace
}  // namespace quarn_search::walk
