/*
 * Runs the real `FileSystem` against temporary trees and compares its answers with direct system
 * calls, std::filesystem or known contents. Each test builds its own tree, opens a directory or
 * file in it and passes that descriptor through the calls under test, expecting negative errno
 * values from the descriptor calls and positive ones from `read_whole` and `canonical`. One test
 * derives from `FileSystem` to make a read fail. The switch that forces the path without openat2
 * outlives a test, so the tests that set it also set it back.
 */
#include "platform/fs/fs.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include "common/testing/temp_tree.h"

namespace platform::fs {
namespace {

using common::testing::TempTree;

// The names listed (without "." and ".."); each entry's inode and type must agree with a stat of it.
std::set<std::string> listing(FileSystem& fs, const std::filesystem::path& dir) {
  std::set<std::string> names;
  const int fd = fs.open_directory(AT_FDCWD, dir.c_str());
  EXPECT_GE(fd, 0);
  if (fd < 0) return names;
  alignas(kListAlignment) char buf[256];  // small: the listing takes several calls
  long n;
  while ((n = fs.list(fd, buf, sizeof buf)) > 0) {
    for (const DirEntry& d : DirEntries(buf, n)) {
      EXPECT_EQ(d.name.data()[d.name.size()], '\0');  // usable as a C string in place
      if (d.name == "." || d.name == "..") continue;
      names.emplace(d.name);
      struct ::stat st {};
      // The listing describes a link itself, not what it names, so the stat compared with it must
      // not follow links either.
      EXPECT_EQ(::fstatat(fd, d.name.data(), &st, AT_SYMLINK_NOFOLLOW), 0) << d.name;
      EXPECT_EQ(d.inode, st.st_ino) << d.name;
      // A file system may leave the type out of its listing; there is nothing to compare then.
      if (d.type != EntryType::unknown) {
        EXPECT_EQ(d.type, S_ISREG(st.st_mode)   ? EntryType::regular
                          : S_ISDIR(st.st_mode) ? EntryType::directory
                          : S_ISLNK(st.st_mode) ? EntryType::symlink
                                                : EntryType::other)
            << d.name;
      }
    }
  }
  // Both 0 and a negative errno end the loop above; only 0 means the listing was read to its end.
  EXPECT_EQ(n, 0);
  fs.close(fd);
  return names;
}

TEST(FileSystem, ListsStatsOpensAndReadsTheRealTree) {
  TempTree t("platform-fs");
  std::set<std::string> want;
  // The names are 25 or 26 characters long, 1030 in all, so they cannot fit in four fills of the
  // 256-byte buffer in `listing`, and the walk must carry on correctly from one call to the next.
  for (int i = 0; i < 40; ++i) want.insert(t.file("d/file-with-a-longer-name-" + std::to_string(i), "x").filename());
  std::filesystem::create_directory(t.path("d/sub"));
  std::filesystem::create_symlink("sub", t.path("d/sub-link"));
  want.insert({"sub", "sub-link"});
  EXPECT_EQ(listing(system(), t.path("d")), want);

  std::string big(200000, 'q');
  // Every seventh byte depends on its offset: 0 gives 'a', 7 gives 'h', 28 gives 'c' (28 % 26 is
  // 2). A uniform filler would compare equal even if pieces of the content changed places.
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  t.file("big", big);
  EXPECT_EQ(system().read_whole(AT_FDCWD, t.path("big").c_str()), big);

  std::filesystem::create_symlink(t.path("big"), t.path("link"));
  // Nothing opens this pipe for writing, so a blocking read-only open of it would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo(t.path("fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    bool no_follow;
    int error;  // 0: opens
  };
  const Case cases[] = {
      {"big", false, 0},    {"big", true, 0},        {"link", false, 0}, {"link", true, ELOOP},
      {"d", false, EINVAL}, {"fifo", false, EINVAL},  // a pipe never blocks the open
      {"missing", false, ENOENT},
  };
  for (const Case& c : cases) {
    const int fd = system().open_regular(AT_FDCWD, t.path(c.name).c_str(), c.no_follow);
    if (c.error == 0) {
      EXPECT_GE(fd, 0) << c.name;
      if (fd >= 0) system().close(fd);
    } else {
      EXPECT_EQ(fd, -c.error) << c.name << " no_follow=" << c.no_follow;
    }
  }
  // The refusal comes from `open_regular` as -ELOOP and leaves `read_whole` as a positive errno.
  EXPECT_EQ(system().read_whole(AT_FDCWD, t.path("link").c_str(), true), std::unexpected(ELOOP));

  FileStat sx;
  ASSERT_EQ(system().stat(AT_FDCWD, t.path("link").c_str(), false, stat_field::kType, sx), 0);
  EXPECT_TRUE(sx.is_symlink());
  // Same name as above, now followed: the type and size must be those of `big`, not of the link.
  ASSERT_EQ(system().stat(AT_FDCWD, t.path("link").c_str(), true, stat_field::kType | stat_field::kSize, sx), 0);
  EXPECT_TRUE(sx.is_regular());
  EXPECT_EQ(sx.size, big.size());
  EXPECT_EQ(system().stat(AT_FDCWD, t.path("missing").c_str(), false, stat_field::kType, sx), -ENOENT);
  // An empty name describes the descriptor itself.
  const int big_fd = system().open_regular(AT_FDCWD, t.path("big").c_str(), false);
  ASSERT_GE(big_fd, 0);
  ASSERT_EQ(system().stat(big_fd, "", true, stat_field::kSize, sx), 0);
  EXPECT_EQ(sx.size, big.size());
  system().close(big_fd);

  // Every member agrees with the plain stat of the same file, times to the nanosecond.
  struct ::stat st {};
  // Plain stat follows links, so the call below passes `follow` as true to ask the same question.
  ASSERT_EQ(::stat(t.path("big").c_str(), &st), 0);
  ASSERT_EQ(system().stat(AT_FDCWD, t.path("big").c_str(), true, stat_field::kBasic, sx), 0);
  EXPECT_TRUE(sx.has(stat_field::kType | stat_field::kMode | stat_field::kSize | stat_field::kInode |
                     stat_field::kMtime | stat_field::kCtime | stat_field::kUid | stat_field::kNlink));
  EXPECT_EQ(sx.mode, st.st_mode);
  EXPECT_EQ(sx.uid, st.st_uid);
  EXPECT_EQ(sx.nlink, st.st_nlink);
  EXPECT_EQ(sx.inode, st.st_ino);
  EXPECT_EQ(sx.device, st.st_dev);
  EXPECT_EQ(sx.mtime.ns(), st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec);
  EXPECT_EQ(sx.ctime.ns(), st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec);
}

// The directory operations act relative to the handle and never through a final symbolic link.
TEST(FileSystem, DirectoryOperationsRelativeToAHandle) {
  TempTree t("platform-fs");
  t.file("target", "t");
  std::filesystem::create_symlink(t.path("target"), t.path("link"));
  const int dir = system().open_directory(AT_FDCWD, t.root().c_str(), true);
  ASSERT_GE(dir, 0);

  EXPECT_EQ(system().make_directory(dir, "made", 0700), 0);
  EXPECT_EQ(system().make_directory(dir, "made", 0700), -EEXIST);
  FileStat st;
  ASSERT_EQ(system().stat(dir, "made", false, stat_field::kType | stat_field::kMode, st), 0);
  EXPECT_TRUE(st.is_directory());
  // The umask can only take bits away from 0700, so group and others have no access whatever umask
  // the test runs under.
  EXPECT_EQ(st.mode & 077, 0u);
  EXPECT_EQ(system().open_directory(dir, "link", true), -ENOTDIR);  // a link to a file, not followed
  std::filesystem::create_symlink("made", t.path("dir-link"));
  // Only the sign is checked, because a refused link to a directory may give -ELOOP or -ENOTDIR.
  EXPECT_LT(system().open_directory(dir, "dir-link", true), 0);
  const int followed = system().open_directory(dir, "dir-link");
  EXPECT_GE(followed, 0);
  system().close(followed);

  // Nothing is written to this file; its size of 0 later shows that the rename put it in the place
  // of `target`.
  const int made = system().open_for_write(dir, "new", WriteOpen::new_write_only, 0600);
  ASSERT_GE(made, 0);
  system().close(made);
  EXPECT_EQ(system().open_for_write(dir, "new", WriteOpen::new_read_write), -EEXIST);
  EXPECT_EQ(system().open_for_write(dir, "link", WriteOpen::existing_read_write), -ELOOP);
  EXPECT_EQ(system().open_for_write(dir, "absent", WriteOpen::existing_read_write), -ENOENT);
  const int existing = system().open_for_write(dir, "target", WriteOpen::existing_read_write);
  ASSERT_GE(existing, 0);
  char c = 0;
  // Reading the 't' back shows that opening an existing file for writing neither truncates it nor
  // leaves it write-only.
  EXPECT_EQ(system().read(existing, &c, 1), 1);
  EXPECT_EQ(c, 't');
  system().close(existing);

  EXPECT_EQ(system().rename(dir, "new", dir, "target"), 0);  // replaces
  EXPECT_FALSE(std::filesystem::exists(t.path("new")));
  EXPECT_EQ(std::filesystem::file_size(t.path("target")), 0u);
  EXPECT_EQ(system().rename(dir, "absent", dir, "x"), -ENOENT);
  EXPECT_EQ(system().remove(dir, "target"), 0);
  EXPECT_EQ(system().remove(dir, "target"), -ENOENT);
  // Linux answers the unlink of a directory with EISDIR; `remove` does not fall back to rmdir.
  EXPECT_EQ(system().remove(dir, "made"), -EISDIR);
  // `target` is gone by now, so the link dangles; a call that followed it would give -ENOENT.
  EXPECT_EQ(system().remove(dir, "link"), 0);  // the link itself
  system().close(dir);
}

// The last steps of writing a file in a private directory: times set on a link itself, never on what it
// names; a mode set whatever the umask; a sync and a checked close that report a bad descriptor.
TEST(FileSystem, TouchModeSyncAndCheckedClose) {
  TempTree t("platform-fs");
  t.file("target", "t");
  std::filesystem::create_symlink(t.path("target"), t.path("link"));
  const int dir = system().open_directory(AT_FDCWD, t.root().c_str(), true);
  ASSERT_GE(dir, 0);
  // The pair is access time, then modification time. Second 1000 after the epoch is so far back
  // that any current time compares greater.
  const struct timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(dir, "target", old, 0), 0);
  ASSERT_EQ(::utimensat(dir, "link", old, AT_SYMLINK_NOFOLLOW), 0);
  // This comes after the file and link are made, since adding an entry updates the directory's own
  // modification time.
  ASSERT_EQ(::utimensat(dir, ".", old, 0), 0);
  // Links are not followed here, so "link" gives the link's own time and "" that of the directory
  // handle. A failed stat leaves the second at 0, which also fails the comparisons below.
  const auto mtime = [&](const char* name) {
    FileStat st;
    EXPECT_EQ(system().stat(dir, name, false, stat_field::kMtime, st), 0);
    return st.mtime.sec;
  };

  EXPECT_EQ(system().touch(dir, "link"), 0);
  EXPECT_GT(mtime("link"), 1000);
  EXPECT_EQ(mtime("target"), 1000);
  EXPECT_EQ(system().touch(dir, "."), 0);
  EXPECT_GT(mtime(""), 1000);
  EXPECT_EQ(system().touch(dir, "absent"), -ENOENT);

  // With this mask the new file gets no permission bits at all (0600 & ~0777 is 0), yet the
  // descriptor stays usable because access is decided at the open. The mask belongs to the whole
  // process, so it is put back before an assertion can leave the test.
  const mode_t mask = ::umask(0777);
  const int fd = system().open_for_write(dir, "exe", WriteOpen::new_write_only, 0600);
  ::umask(mask);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(system().set_mode(fd, 0700), 0);
  FileStat st;
  ASSERT_EQ(system().stat(fd, "", false, stat_field::kMode, st), 0);
  // 07777 drops the file type but keeps the set-id and sticky bits, so a stray one of those would
  // show too.
  EXPECT_EQ(st.mode & 07777, 0700u);
  EXPECT_EQ(system().sync(fd), 0);
  EXPECT_EQ(system().close_checked(fd), 0);
  // `fd` is now just a number that was closed. Opening anything between the close and these three
  // checks could reuse it and turn -EBADF into success.
  EXPECT_EQ(system().sync(fd), -EBADF);
  EXPECT_EQ(system().set_mode(fd, 0700), -EBADF);
  EXPECT_EQ(system().close_checked(fd), -EBADF);
  system().close(dir);
}

// Opens beneath a directory: regular files inside it, through links that stay inside; never out of it.
TEST(FileSystem, OpenBeneathStaysInsideTheDirectory) {
  TempTree outside("platform-fs-out");
  outside.file("secret", "s");
  TempTree t("platform-fs");
  t.file("sub/inner", "i");
  std::filesystem::create_symlink("sub/inner", t.path("inner_link"));
  std::filesystem::create_symlink(outside.path("secret"), t.path("abs_link"));
  // The target is relative to the link's own directory, the root of `t`, so it leads to the secret
  // when both trees have the same parent.
  std::filesystem::create_symlink("../" + outside.root().filename().string() + "/secret", t.path("rel_link"));
  // The same way out, given directly as the name instead of through a link. It needs a variable
  // because the table keeps a pointer to its characters.
  const std::string up = "../" + outside.root().filename().string() + "/secret";
  const int dir = system().open_directory(AT_FDCWD, t.root().c_str());
  ASSERT_GE(dir, 0);
  struct Case {
    const char* name;
    bool opens;
  };
  const Case cases[] = {{"sub/inner", true}, {"inner_link", true}, {"abs_link", false},
                        {"rel_link", false}, {up.c_str(), false},  {"sub", false},
                        {"missing", false}};
  // The first round probes for openat2, the second takes the path comparison through /proc; both
  // must accept and refuse the same names.
  for (bool fallback : {false, true}) {
    detail::force_openat2_fallback(fallback);
    for (const Case& c : cases) {
      const int fd = system().open_beneath(dir, c.name);
      // The error of an escape is not pinned down, as it may be -EXDEV or -ELOOP; the two exact
      // errors after the loop must match in both rounds.
      EXPECT_EQ(fd >= 0, c.opens) << c.name << " fallback=" << fallback << " result " << fd;
      if (fd >= 0) system().close(fd);
    }
    EXPECT_EQ(system().open_beneath(dir, "missing"), -ENOENT);
    EXPECT_EQ(system().open_beneath(dir, "sub"), -EINVAL);
  }
  detail::force_openat2_fallback(false);
  system().close(dir);
}

// Folders open beneath a directory as files do, and a file opens beneath the folder's descriptor; on a
// kernel without openat2 the caller is told to open beneath the directory itself.
TEST(FileSystem, OpenDirectoryBeneathStaysInsideTheDirectory) {
  TempTree outside("platform-fs-out");
  TempTree t("platform-fs");
  t.file("sub/deeper/inner", "i");
  t.file("file", "f");
  std::filesystem::create_directory_symlink("sub", t.path("sub_link"));
  std::filesystem::create_directory_symlink(outside.root(), t.path("abs_link"));
  const std::string up = "../" + outside.root().filename().string();
  const int dir = system().open_directory(AT_FDCWD, t.root().c_str());
  ASSERT_GE(dir, 0);
  struct Case {
    const char* name;
    int want;  // 0: opens
  };
  // The exact errors need a kernel with openat2; without it each row would give -ENOSYS.
  const Case cases[] = {{"sub", 0},         {"sub/deeper", 0}, {"sub_link", 0}, {"abs_link", -EXDEV},
                        {up.c_str(), -EXDEV}, {"file", -ENOTDIR}, {"missing", -ENOENT}};
  for (const Case& c : cases) {
    const int fd = system().open_directory_beneath(dir, c.name);
    // A descriptor can be any number from 0 up, so success is folded to 0 before the comparison.
    EXPECT_EQ(fd >= 0 ? 0 : fd, c.want) << c.name;
    if (fd >= 0) system().close(fd);
  }
  const int deeper = system().open_directory_beneath(dir, "sub/deeper");
  ASSERT_GE(deeper, 0);
  const int inner = system().open_beneath(deeper, "inner");
  EXPECT_GE(inner, 0);
  if (inner >= 0) system().close(inner);
  // From `sub/deeper` this names the existing `file` at the root of `t`. It lies inside `dir` but
  // above `deeper`, and the handle passed in is the limit, so it is refused.
  EXPECT_LT(system().open_beneath(deeper, "../../file"), 0);
  system().close(deeper);
  detail::force_openat2_fallback(true);
  EXPECT_EQ(system().open_directory_beneath(dir, "sub"), -ENOSYS);
  detail::force_openat2_fallback(false);
  system().close(dir);
}

// The canonical form resolves links, "." and ".." against the disk; a missing or looping component is an
// error, not a lexical guess.
TEST(FileSystem, CanonicalResolvesAgainstTheDisk) {
  TempTree t("platform-fs");
  t.file("d/f", "x");
  std::filesystem::create_directory_symlink(t.path("d"), t.path("to-d"));
  std::filesystem::create_symlink(t.path("loop"), t.path("loop"));
  // The temporary directory may itself lie behind a link, so the expected paths start from its
  // resolved form. `d` is a real directory and can simply be appended.
  const std::string real_d = std::filesystem::canonical(t.root()).native() + "/d";
  struct Case {
    const char* rel;
    std::expected<std::string, int> want;
  };
  // In the second row `to-d` resolves to `d`, ".." goes up to the root, and `d/f` is found from
  // there. In the fifth, `f` is a regular file used as a directory, hence ENOTDIR.
  const Case cases[] = {
      {"d/./f", real_d + "/f"},
      {"to-d/../d/f", real_d + "/f"},
      {"to-d", real_d},
      {"d/missing", std::unexpected(ENOENT)},
      {"d/f/x", std::unexpected(ENOTDIR)},
      {"loop", std::unexpected(ELOOP)},
  };
  for (const Case& c : cases) EXPECT_EQ(system().canonical(t.path(c.rel).c_str()), c.want) << c.rel;
  EXPECT_EQ(system().canonical(""), std::unexpected(EINVAL));
}

// A read that fails part-way gives the error, never the bytes read so far.
TEST(FileSystem, WholeFileReadReportsAFailedRead) {
  struct FailsSecondRead : FileSystem {
    int reads = 0;
    long read(int fd, void* buf, std::size_t size) noexcept override {
      // Only the second call fails; the others reach the real read, so `read_whole` already holds
      // data when the error arrives.
      return ++reads == 2 ? -ENOSPC : FileSystem::read(fd, buf, size);
    }
  };
  TempTree t("platform-fs");
  t.file("f", std::string(150000, 'x'));
  FailsSecondRead fs;
  EXPECT_EQ(fs.read_whole(AT_FDCWD, t.path("f").c_str()), std::unexpected(ENOSPC));
  // A count of 2 shows that reading stops at the failure, with no retry and no further read.
  EXPECT_EQ(fs.reads, 2);
}

// One descriptor carries through every step, so order matters: the reads need all ten bytes and
// come before the cut to 3, and closing it near the end is what releases the lock.
TEST(FileSystem, PositionedReadTruncateAndLock) {
  TempTree t("platform-fs");
  t.file("f", "0123456789");
  FileSystem& fs = system();
  const int fd = ::open(t.path("f").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char buf[16];
  ASSERT_EQ(fs.read_at(fd, buf, 4, 6), 4);
  EXPECT_EQ(std::string(buf, 4), "6789");
  // Offset 10 is exactly the file's size, so this is the end of the file and not an error.
  EXPECT_EQ(fs.read_at(fd, buf, 4, 10), 0);
  ASSERT_EQ(fs.read(fd, buf, 2), 2) << "a positioned read leaves the position at the start";
  EXPECT_EQ(std::string(buf, 2), "01");
  ASSERT_EQ(fs.truncate(fd, 3), 0);
  EXPECT_EQ(std::filesystem::file_size(t.path("f")), 3u);
  EXPECT_EQ(fs.truncate(-1, 0), -EBADF);

  // The lock belongs to the open file description: a second open of the file is refused until it goes.
  const int other = ::open(t.path("f").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(fs.try_lock(fd), 0);
  EXPECT_EQ(fs.try_lock(fd), 0) << "taking it again through the holder succeeds";
  EXPECT_EQ(fs.try_lock(other), -EWOULDBLOCK);
  // This is the only descriptor of the description holding the lock, so closing it frees the lock
  // and `other` can take it.
  fs.close(fd);
  EXPECT_EQ(fs.try_lock(other), 0);
  fs.close(other);
}

}  // namespace
}  // namespace platform::fs
