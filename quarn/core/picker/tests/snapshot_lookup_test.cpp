/*
 * Checks lookups in a finished snapshot and the picker operations built on them. `snapshot_of`
 * turns a short list of paths and sizes into a snapshot without touching the disk. The first tests
 * query it directly, covering the sorted part made by the scan and the entries appended
 * afterwards. The `PickerLookupTest` cases commit such snapshots to a real `FilePicker` and then
 * test directory prefixes, deletion and git statuses.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "quarn/core/index/split_relative.h"
#include "quarn/core/picker/scan.h"
#include "quarn/core/picker/tests/picker_harness.h"

namespace quarn_search {
namespace {

using namespace std::chrono_literals;

// A snapshot of the given files (size 0 puts a file into the second sorted run) and extra directories.
std::unique_ptr<IndexSnapshot> snapshot_of(std::vector<std::pair<std::string, std::uint64_t>> files,
                                           std::vector<std::string> dirs = {}) {
  walk::WalkOutput out;
  for (auto& [rel, size] : files) {
    walk::FileRecord r;
    const std::string_view dir = index::split_relative(rel).dir;
    r.item.path.name_start = static_cast<std::uint16_t>(dir.size());
    r.item.size = size;
    // `rel` is copied, not moved, because `dir` still points into its bytes and is read on the
    // next line.
    r.rel_path = rel;
    // A directory is added once for each of its files; the build removes the duplicates.
    if (!dir.empty()) out.dirs.emplace_back(dir);
    out.files.push_back(std::move(r));
  }
  for (auto& d : dirs) out.dirs.push_back(d);
  return file_picker::build_snapshot(std::move(out), std::nullopt, "/w", std::chrono::system_clock::now() + 1h,
                                     nullptr);
}

// A miss gives the position where the directory would be inserted. With "a/" and "c/" stored, "b/"
// and "a/b/" give 1 and "d/" gives 2, while "a" without its slash sorts before "a/" and gives 0.
TEST(SnapshotLookupTest, DirectoryBinarySearchGivesFoundOrInsertionPosition) {
  auto empty = snapshot_of({});
  EXPECT_EQ(empty->find_base_dir_index("a/"), (DirSearch{false, 0}));
  auto s = snapshot_of({{"a/x", 1}, {"c/y", 1}});
  struct Case {
    const char* dir;
    DirSearch want;
  };
  for (const Case& c : {Case{"", {false, 0}}, Case{"a/", {true, 0}}, Case{"b/", {false, 1}}, Case{"c/", {true, 1}},
                        Case{"d/", {false, 2}}, Case{"a", {false, 0}}, Case{"a/b/", {false, 1}}}) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(s->find_base_dir_index(c.dir), c.want);
  }
}

TEST(SnapshotLookupTest, FilesAreFoundInBothSortedRunsAndAmongAppendedOnes) {
  auto s = snapshot_of({{"x.c", 3}, {"src/a.c", 3}, {"src/empty.c", 0}, {"src/b.c", 3}, {"lib/z.c", 3}});
  // Turns a position back into its path, or "-" for none, so a failed case shows which file was
  // found.
  auto name_of = [&](std::optional<std::size_t> pos) -> std::string {
    if (!pos) return "-";
    std::string p;
    const FileItem& f = s->files->get(*pos);
    simd_path::rebuild_into(f.path, s->view_for(f), p);
    return p;
  };
  struct Case {
    std::string path;
    std::string want;
  };
  // The paths are absolute and need not be normalized: "/w//src/./a.c" finds "src/a.c". A path
  // outside the base and the base itself find nothing.
  for (const Case& c : {Case{"/w/x.c", "x.c"}, Case{"/w/src/b.c", "src/b.c"}, Case{"/w/src/empty.c", "src/empty.c"},
                        Case{"/w//src/./a.c", "src/a.c"}, Case{"/w/src/none.c", "-"}, Case{"/w/nodir/a.c", "-"},
                        Case{"/x/src/a.c", "-"}, Case{"/w", "-"}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(name_of(s->find_file_by_path(c.path, "/w")), c.want);
  }
  // The empty file is outside the first run, so finding "src/empty.c" above proves that the second
  // run is searched too.
  EXPECT_EQ(s->base_file_count, 4u);

  // A directory and a file appended after the scan are found by the linear scans.
  const auto dir = s->find_or_insert_dir("new/");
  ASSERT_TRUE(dir);
  // The scan left three directories, "", "lib/" and "src/", so the first appended one gets
  // position 3.
  EXPECT_EQ(*dir, s->base_dir_count);
  FileItem f;
  f.parent_dir = static_cast<std::uint32_t>(*dir);
  // Must be read before `intern` runs: the current id count is where the chunks of the new path
  // will start.
  f.path.chunk_offset = static_cast<std::uint32_t>(s->overflow().id_count());
  // "new/f.txt" has 9 bytes, and its name starts after the 4 bytes of "new/".
  f.path.len = 9;
  f.path.name_start = 4;
  // Marks the path as lying in the overflow store. Without the flag its offset would be looked up
  // in the wrong store.
  f.flags.store(file_flags::kOverflow);
  s->overflow().intern("new/f.txt");
  ASSERT_TRUE(s->files->push(std::move(f)));
  EXPECT_EQ(name_of(s->find_file_by_path("/w/new/f.txt", "/w")), "new/f.txt");
  EXPECT_EQ(name_of(s->find_file_by_path("/w/new/g.txt", "/w")), "-");
}

// The second call must find the entry added by the first, so the live count grows by one and both
// positions agree.
TEST(SnapshotLookupTest, FindOrInsertDirAppendsOnceAndFindsLongPathsByTheirFirst1024Bytes) {
  auto s = snapshot_of({{"a/x", 1}});
  const std::size_t live = s->live_dir_count;
  const auto first = s->find_or_insert_dir("a/b/");
  const auto second = s->find_or_insert_dir("a/b/");
  ASSERT_TRUE(first);
  EXPECT_EQ(first, second);
  EXPECT_EQ(s->live_dir_count, live + 1);
  // In "a/b/" the last component, "b/", starts at byte 2.
  EXPECT_EQ(s->dirs->get(*first).last_component_start, 2);
  EXPECT_TRUE(s->dirs->get(*first).in_overflow_store());
  EXPECT_EQ(s->find_dir("a/"), std::optional<std::size_t>(0));
  EXPECT_EQ(s->find_dir("a/b/"), first);

  const std::string long_dir = std::string(1030, 'd') + "/";
  std::string other = long_dir;
  // The two paths have 1031 bytes and differ only at byte 1028. Lookups compare the first 1024
  // bytes, so they count as the same directory.
  other[1028] = 'e';
  const auto pos = s->find_or_insert_dir(long_dir);
  ASSERT_TRUE(pos);
  EXPECT_EQ(s->find_dir(other), pos);
}

TEST(SnapshotLookupTest, FindOrInsertDirOnAFullBufferGivesNone) {
  auto s = snapshot_of({});
  std::size_t added = 0;
  while (s->find_or_insert_dir(fmt::format("d{}/", added))) ++added;
  // The snapshot starts without directories, so the number of successful insertions equals the
  // capacity.
  EXPECT_EQ(added, s->dirs->capacity());
  EXPECT_EQ(s->find_or_insert_dir("more/"), std::nullopt);
  // Positions follow the order of insertion, and a refused insertion leaves the earlier entries
  // findable.
  EXPECT_EQ(s->find_dir("d7/"), std::optional<std::size_t>(7));
}

// Gives each test a picker on "w/sub" that has not scanned anything; a test commits the snapshot
// it needs. The base lies one level below "w" so that "w" can act as the repository root in the
// git status test.
class PickerLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::isolate_git(t_);
    base_ = t_.dir("w/sub").string();
    FilePickerOptions o;
    o.base_path = base_;
    auto built = FilePicker::build(shared_, {}, o, {});
    ASSERT_TRUE(built);
    picker_ = std::move(*built);
  }
  std::unique_ptr<IndexSnapshot> snapshot_here(std::vector<std::pair<std::string, std::uint64_t>> files) {
    auto s = snapshot_of(std::move(files));
    return s;
  }
  // Members are destroyed in reverse order, so the picker goes before the shared handle it was
  // built with and before the temporary tree.
  common::testing::TempTree t_;
  SharedFilePicker shared_ = SharedFilePicker::make();
  std::string base_;
  std::unique_ptr<FilePicker> picker_;
};

// `dir_prefix` gives the path relative to the base, ending in one slash whether or not the input
// had one, and "" for the base itself. It gives none for a path outside the base and for one that
// is not valid UTF-8, such as one with the byte 0xff.
TEST_F(PickerLookupTest, DirPrefixAndHasDir) {
  picker_->commit_scan(snapshot_here({{"src/a.c", 1}, {"gone/b.c", 1}}));
  EXPECT_EQ(picker_->dir_prefix(base_), std::optional<std::string>(""));
  EXPECT_EQ(picker_->dir_prefix(base_ + "/src"), std::optional<std::string>("src/"));
  EXPECT_EQ(picker_->dir_prefix(base_ + "/src/"), std::optional<std::string>("src/"));
  EXPECT_EQ(picker_->dir_prefix("/elsewhere/src"), std::nullopt);
  EXPECT_EQ(picker_->dir_prefix(base_ + "/bad\xff"), std::nullopt);
  EXPECT_TRUE(picker_->has_dir(base_));
  EXPECT_TRUE(picker_->has_dir(base_ + "/src"));
  EXPECT_FALSE(picker_->has_dir(base_ + "/nope"));
  const auto gone = picker_->sync().find_dir("gone/");
  ASSERT_TRUE(gone);
  // The entry keeps its place in the list; the flag alone makes `has_dir` deny it.
  picker_->sync_mut().dirs->get_mut(*gone).flags.fetch_or(dir_flags::kDeleted);
  EXPECT_FALSE(picker_->has_dir(base_ + "/gone"));

  FilePickerOptions o;
  o.base_path = base_;
  // The base counts as present even before a snapshot is committed.
  auto empty = FilePicker::build(shared_, {}, o, {});
  EXPECT_TRUE((*empty)->has_dir(base_));
}

TEST_F(PickerLookupTest, TombstoneTwiceCountsOnce) {
  picker_->commit_scan(snapshot_here({{"a.c", 1}, {"b.c", 1}}));
  FileItem& f = picker_->sync_mut().files->get_mut(0);
  f.git_status = 4;
  f.install_content_mapping(new ContentMapping(nullptr, 0));
  // The budget is set by hand to match the one mapping installed above. Each counter must then
  // drop to exactly 0; subtracting again on the second call would move it past that.
  picker_->cache_budget()->cached_files = 1;
  picker_->cache_budget()->cached_bytes = f.size;
  picker_->tombstone_file(0);
  picker_->tombstone_file(0);
  // The count goes from 2 to 1 and stays there on the second call.
  EXPECT_EQ(picker_->sync().live_file_count, 1u);
  EXPECT_TRUE(f.is_deleted());
  EXPECT_FALSE(f.git_status);
  EXPECT_EQ(f.content_mapping.load(), nullptr);
  EXPECT_EQ(picker_->cache_budget()->cached_files.load(), 0u);
  EXPECT_EQ(picker_->cache_budget()->cached_bytes.load(), 0u);
}

TEST_F(PickerLookupTest, GitStatusesApplyUnderThePrefixOnly) {
  auto s = snapshot_here({{"x.c", 1}, {"d/y.c", 1}});
  picker_->commit_scan(std::move(s));
  EXPECT_EQ(*picker_->apply_git_statuses(GitStatusList{}, nullptr), 0u);  // no repository

  auto with_repo = snapshot_here({{"x.c", 1}, {"d/y.c", 1}});
  // The base is "w/sub" and the work tree "w", so the prefix to strip from git's paths is "sub/".
  with_repo->repository = RepositoryRecord{t_.root() / "w", t_.root() / "w/.git", std::nullopt, std::nullopt};
  picker_->commit_scan(std::move(with_repo));
  GitStatusList list;
  // Starts with "sub" but not with "sub/", so it must not be taken for a file under the base.
  list.push("subway/x.c", 1);
  list.push("sub/x.c", 256);
  list.push("sub/d/y.c", 128);
  list.push("sub/d/none.c", 2);
  list.push("top.c", 2);
  auto applied = picker_->apply_git_statuses(list, nullptr);
  ASSERT_TRUE(applied);
  // The result is the length of the list, not the number of files changed: only two of the five
  // entries name an indexed file.
  EXPECT_EQ(*applied, 5u);
  const auto& sync = picker_->sync();
  EXPECT_EQ(sync.files->get(*sync.find_file_by_relative_path("x.c")).git_status, std::optional<std::uint32_t>(256));
  EXPECT_EQ(sync.files->get(*sync.find_file_by_relative_path("d/y.c")).git_status, std::optional<std::uint32_t>(128));

  // When the base is not inside the work tree no prefix exists, and the call fails instead of
  // skipping the entries.
  auto outside = snapshot_here({{"x.c", 1}});
  outside->repository = RepositoryRecord{"/elsewhere", "/elsewhere/.git", std::nullopt, std::nullopt};
  picker_->commit_scan(std::move(outside));
  auto refused = picker_->apply_git_statuses(list, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Expected a path to be child of another path: prefix not found");
}

}  // namespace
}  // namespace quarn_search
