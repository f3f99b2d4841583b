/*
 * Checks how a walk's file records become a sorted index. Most tests feed hand-made records or
 * bare `FileItem`s to one step, such as `build_items`, `mark_racy_files` or
 * `partition_text_first`, and compare the result with an order worked out by hand. Paths live as
 * chunks in a store shared by files and directories, so the helpers rebuild them into strings
 * before comparing. One later test runs a real walk through `build_snapshot`, and the last one
 * uses a git worktree on disk.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "quarn/core/index/split_relative.h"
#include "quarn/core/picker/scan.h"
#include "quarn/core/picker/tests/picker_harness.h"
#include "quarn/core/pool/parallelism.h"

namespace quarn_search {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Makes the record a walk would give for `rel`. `name_start` is the length of the directory part
// with its slash: 4 for "src/m.c", 0 for "x.c". It is computed first because `rel` is moved away
// at the end.
walk::FileRecord record(std::string rel, std::uint64_t size = 10, std::uint8_t flags = 0) {
  walk::FileRecord r;
  r.item.path.name_start = static_cast<std::uint16_t>(index::split_relative(rel).dir.size());
  r.item.size = size;
  r.item.flags.store(flags);
  r.rel_path = std::move(rel);
  return r;
}

std::vector<std::string> dir_paths(const file_picker::BuiltItems& b) {
  std::vector<std::string> out;
  std::string s;
  for (const auto& d : b.dirs) {
    simd_path::rebuild_into(d.path, b.store.view(), s);
    out.push_back(s);
  }
  return out;
}

std::vector<std::string> file_paths(const std::vector<FileItem>& files, PathStoreView store) {
  std::vector<std::string> out;
  std::string s;
  for (const auto& f : files) {
    simd_path::rebuild_into(f.path, store, s);
    out.push_back(s);
  }
  return out;
}

// Files compare by directory first and by name second. Comparing whole paths would put "a/b/c"
// before "a/z", but "a/" sorts before "a/b/", so "a/z" leads. Directories come out sorted, without
// duplicates, and with an empty path in front when a file lies directly in the base.
TEST(ScanBuildTest, FilesSortByDirectoryThenNameAndDirectoriesByPath) {
  struct Case {
    const char* name;
    std::vector<std::string> files, walk_dirs;
    std::vector<std::string> want_files, want_dirs;
  };
  const std::vector<Case> cases = {
      {"a/z before a/b/c; no base directory", {"a/b/c", "a/z"}, {"a/", "a/b/"}, {"a/z", "a/b/c"}, {"a/", "a/b/"}},
      {"file in the base pushes the empty path first",
       {"x.c", "src/m.c"},
       {"src/"},
       {"x.c", "src/m.c"},
       {"", "src/"}},
      {"directories without files keep their place, duplicates go",
       {"b/f", "d/g"},
       {"a/", "b/", "c/", "c/", "d/", "e/"},
       {"b/f", "d/g"},
       {"a/", "b/", "c/", "d/", "e/"}},
      {"no files at all", {}, {"z/", "a/"}, {}, {"a/", "z/"}},
  };
  // Runs each case without a pool and with one, since both must give the same order. The cast
  // gives both list elements one type, which the braced list needs to be deduced.
  for (ThreadPool* pool : {static_cast<ThreadPool*>(nullptr), &parallelism::background_pool()}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<walk::FileRecord> recs;
      for (const auto& f : c.files) recs.push_back(record(f));
      auto built = file_picker::build_items(std::move(recs), c.walk_dirs, pool);
      EXPECT_EQ(file_paths(built.files, built.store.view()), c.want_files);
      EXPECT_EQ(dir_paths(built), c.want_dirs);
      // `parent_dir` must be an index into the final directory list, after sorting and removal of
      // duplicates. The directory it names has to equal the file's path cut at `name_start`.
      for (const auto& f : built.files) {
        std::string dir, path;
        simd_path::rebuild_into(built.dirs[f.parent_dir].path, built.store.view(), dir);
        simd_path::rebuild_into(f.path, built.store.view(), path);
        EXPECT_EQ(path.substr(0, f.path.name_start), dir);
      }
    }
  }
}

// The build without a pool serves as the reference for the one with a pool, on an input large
// enough to be worth splitting.
TEST(ScanBuildTest, LargeTreeSortsInParallelLikeSequentially) {
  std::vector<walk::FileRecord> a, b;
  std::vector<std::string> dirs;
  for (int i = 0; i < 40000; ++i) {
    // Scatters the directories so that the input is far from sorted: i = 0, 1, 2 give "d0/s0/",
    // "d563/s1/", "d513/s2/". As 613 and 5 share no factor, 3065 different directories appear, and
    // `dirs` repeats each of them several times.
    const std::string d = fmt::format("d{}/s{}/", (i * 7919) % 613, i % 5);
    a.push_back(record(fmt::format("{}f{}", d, i)));
    // The same record is made a second time because each build consumes its vector.
    b.push_back(record(fmt::format("{}f{}", d, i)));
    dirs.push_back(d);
  }
  auto seq = file_picker::build_items(std::move(a), dirs, nullptr);
  auto par = file_picker::build_items(std::move(b), dirs, &parallelism::background_pool());
  EXPECT_EQ(file_paths(seq.files, seq.store.view()), file_paths(par.files, par.store.view()));
  EXPECT_EQ(dir_paths(seq), dir_paths(par));
}

// The directory has 39 bytes, so 39 / 16 = 2 chunks hold directory bytes only. A file's first two
// chunk ids must therefore equal those of its directory. The remaining 7 bytes share a chunk with
// the start of the file name, so that chunk is not compared.
TEST(ScanBuildTest, FilesShareTheWholeChunksOfTheirDirectory) {
  const std::string dir = "a-directory-name-of-more-than-32-bytes/";
  auto built = file_picker::build_items({record(dir + "one.txt"), record(dir + "two.txt")}, {dir}, nullptr);
  ASSERT_EQ(built.files.size(), 2u);
  const auto ids = built.store.ids();
  const auto& d = built.dirs[0].path;
  for (const auto& f : built.files) {
    for (std::size_t k = 0; k < dir.size() / 16; ++k) EXPECT_EQ(ids[f.path.chunk_offset + k], ids[d.chunk_offset + k]);
  }
}

TEST(ScanBuildTest, RacyFilesAreMarkedWithinTheScansTimeResolution) {
  const auto ref = std::chrono::system_clock::time_point{} + 1'000'000s;
  // Makes a file modified `before` the reference time, split into seconds and nanoseconds. For 10
  // ms + 7 ns this gives 999999 s and 989999993 ns.
  auto at = [&](std::chrono::nanoseconds before, bool whole_seconds) {
    FileItem f;
    const auto t = std::chrono::duration_cast<std::chrono::nanoseconds>((ref - before).time_since_epoch()).count();
    f.modified = static_cast<std::uint64_t>(t / 1'000'000'000);
    f.modified_nanos = whole_seconds ? 0 : static_cast<std::uint32_t>(t % 1'000'000'000);
    // Zero nanoseconds stand for a time known in whole seconds only, so a file with a finer time
    // must not end up with 0.
    if (!whole_seconds && f.modified_nanos == 0) f.modified_nanos = 1;
    return f;
  };
  struct Case {
    const char* name;
    std::chrono::nanoseconds before;
    bool whole_seconds;
    bool racy;
  };
  // The pairs bracket the two windows: with nanoseconds the limit lies between 10 and 60 ms, with
  // whole seconds between 1 and 3 s.
  const Case cases[] = {
      {"10 ms before, nanoseconds known", 10ms + 7ns, false, true},
      {"60 ms before, nanoseconds known", 60ms + 7ns, false, false},
      {"1 s before, whole seconds", 1s, true, true},
      {"3 s before, whole seconds", 3s, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FileItem> files;
    files.push_back(at(c.before, c.whole_seconds));
    const auto nanos = files[0].modified_nanos;
    file_picker::mark_racy_files(files, ref);
    // A racy file gets `UINT32_MAX` as its nanoseconds, a value no real time has. Otherwise the
    // field must stay as it was.
    EXPECT_EQ(files[0].modified_nanos, c.racy ? UINT32_MAX : nanos);
  }
}

TEST(ScanBuildTest, TextFilesComeFirstAndBothRunsKeepTheirOrder) {
  std::vector<FileItem> files;
  struct Spec {
    std::uint64_t size;
    bool binary;
  };
  // Entries 0, 4 and 5 count as text, and exactly 2 MiB (entry 4) still does. The empty, the 3 MiB
  // and the binary file go to the second run.
  const Spec specs[] = {{10, false}, {0, false}, {3 * 1048576, false}, {5, true}, {2097152, false}, {1, false}};
  for (std::size_t i = 0; i < std::size(specs); ++i) {
    FileItem f;
    f.size = specs[i].size;
    // `parent_dir` serves here as a tag for the original position, so the order can be read back
    // after the partition.
    f.parent_dir = static_cast<std::uint32_t>(i);
    if (specs[i].binary) f.flags.store(file_flags::kBinary);
    files.push_back(std::move(f));
  }
  EXPECT_EQ(file_picker::partition_text_first(files), 3u);
  std::vector<std::uint32_t> order;
  for (const auto& f : files) order.push_back(f.parent_dir);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{0, 4, 5, 1, 2, 3}));
}

TEST(ScanBuildTest, ScannedTreePutsEmptyLargeAndBinaryFilesAfterTheTextFiles) {
  common::testing::TempTree t;
  testing::isolate_git(t);
  t.file("w/b.txt", "text");
  t.file("w/a/empty.txt", "");
  t.file("w/a/big.txt", std::string(3 * 1048576, 'x'));
  // The content is plain text, so it is the name that puts this file among the binary ones.
  t.file("w/a/pic.png", "not really");
  t.file("w/a/z.rs", "fn z() {}");
  walk::WalkRequest req;
  req.base = t.root() / "w";
  auto walked = walk::walk_base(req);
  ASSERT_TRUE(walked);
  auto snap = file_picker::build_snapshot(std::move(*walked), std::nullopt, req.base,
                                          std::chrono::system_clock::now() + 1h, nullptr);
  // The first run holds "b.txt" and "a/z.rs". Each run is sorted by itself, which is why
  // "a/big.txt" comes after "a/z.rs".
  EXPECT_EQ(snap->base_file_count, 2u);
  EXPECT_EQ(snap->sorted_file_count, 5u);
  EXPECT_EQ(snap->live_file_count, 5u);
  std::vector<FileItem> copy(snap->files->items().begin(), snap->files->items().end());
  EXPECT_EQ(file_paths(copy, snap->main_view()),
            (std::vector<std::string>{"b.txt", "a/z.rs", "a/big.txt", "a/empty.txt", "a/pic.png"}));
  // The buffer keeps room for at least 1024 files to be appended after the scan.
  EXPECT_GE(snap->files->capacity(), 5u + 1024u);
  ASSERT_TRUE(snap->ignore_rules->root);
}

TEST(ScanBuildTest, LinkedWorktreeSharesTheMainCheckoutHistory) {
  common::testing::TempTree t;
  testing::isolate_git(t);
  const fs::path main = t.dir("main");
  t.file("main/src/a.rs", "x");
  ASSERT_EQ(testing::run_git("-C " + main.string() + " init -q"), 0);
  ASSERT_EQ(testing::run_git("-C " + main.string() + " add -A"), 0);
  // The worktree needs a commit to check out, and "src" exists in it only because "src/a.rs" was
  // committed. The identity is given on the command line so that the commit does not depend on a
  // configured one.
  ASSERT_EQ(testing::run_git("-C " + main.string() + " -c user.name=t -c user.email=t@t commit -q -m c"), 0);
  const fs::path wt = t.root() / "linked";
  ASSERT_EQ(testing::run_git("-C " + main.string() + " worktree add -q " + wt.string()), 0);

  const auto repo = libgit2_status::discover_repository(wt / "src");
  ASSERT_TRUE(repo);
  ASSERT_TRUE(repo->main_work_tree);
  // A path in the linked worktree maps to the same relative path in the main checkout. A path
  // outside the worktree gives none, and so does the main checkout itself, which has no other
  // checkout to borrow from.
  EXPECT_EQ(file_picker::history_root_for(wt / "src", repo), main / "src");
  EXPECT_EQ(file_picker::history_root_for(wt, repo), main);
  EXPECT_EQ(file_picker::history_root_for(t.root() / "elsewhere", repo), std::nullopt);
  EXPECT_EQ(file_picker::history_root_for(main, libgit2_status::discover_repository(main)), std::nullopt);
}

}  // namespace
}  // namespace quarn_search
