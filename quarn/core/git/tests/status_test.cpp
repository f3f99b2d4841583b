#include <git2.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "quarn/core/git/repository.h"
#include "quarn/core/git/tests/git_fixture.h"
#include "quarn/core/log/logger.h"

namespace quarn_search {
namespace {

using testing::git_ok;
using testing::porcelain;
using testing::sh;
using common::testing::TempTree;
namespace fs = std::filesystem;

// libgit2 status bits as the two porcelain letters.
std::string xy(std::uint32_t bits) {
  if (bits & GIT_STATUS_CONFLICTED) return "UU";
  if (bits == GIT_STATUS_WT_NEW) return "??";
  char x = ' ', y = ' ';
  if (bits & GIT_STATUS_INDEX_NEW) x = 'A';
  if (bits & GIT_STATUS_INDEX_MODIFIED) x = 'M';
  if (bits & GIT_STATUS_INDEX_DELETED) x = 'D';
  if (bits & GIT_STATUS_INDEX_RENAMED) x = 'R';
  if (bits & GIT_STATUS_INDEX_TYPECHANGE) x = 'T';
  if (bits & GIT_STATUS_WT_MODIFIED) y = 'M';
  if (bits & GIT_STATUS_WT_DELETED) y = 'D';
  if (bits & GIT_STATUS_WT_TYPECHANGE) y = 'T';
  return std::string{x, y};
}

std::map<std::string, std::uint32_t> entries(const GitStatusList& list) {
  std::map<std::string, std::uint32_t> m;
  std::uint32_t start = 0;
  for (auto [end, bits] : list.entries) {
    m[list.paths.substr(start, end - start)] = bits;
    start = end;
  }
  return m;
}

std::map<std::string, std::string> changed(const GitStatusList& list) {
  std::map<std::string, std::string> m;
  for (auto [path, bits] : entries(list)) {
    if (bits != 0) m[path] = xy(bits);
  }
  return m;
}

// Forces the whole-tree status to be read in `parts` parts from the first index entry on; back to the
// defaults at the end of the scope.
struct ForcedSplit {
  explicit ForcedSplit(std::size_t parts) { libgit2_status::testing::set_status_split(parts, 1); }
  ~ForcedSplit() { libgit2_status::testing::set_status_split(0, 0); }
};

// A checkout with every kind of change: a merge conflict, modified, staged, untracked files in new
// folders, a deletion, a staged rename, a file turned symlink, ignored files and a dirty submodule. Built
// once; the tests only read it.
class StatusFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    built_ = false;
    t_ = new TempTree;
    build();
  }
  static void TearDownTestSuite() {
    delete t_;
    t_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(built_);
    ops_ = libgit2_status::open_repository(repo_);
    ASSERT_TRUE(ops_);
  }
  static void build() {
    const TempTree& t = *t_;
    repo_ = t.dir("repo");
    auto sub = t.dir("subsrc");
    ASSERT_TRUE(git_ok(sub, "git init -q -b main && echo s > s.txt && git add . && git commit -qm s"));
    for (const char* f : {"a.txt", "b.txt", "dir/c.txt", "del.txt", "ren.txt", "t.txt", "clash.txt", "keep.txt"}) {
      t.file(std::string("repo/") + f, std::string(f) + "\n");
    }
    t.file("repo/.gitignore", "*.log\nbuild/\n");
    ASSERT_TRUE(git_ok(repo_, "git init -q -b main && git add . && git commit -qm base"));
    ASSERT_TRUE(git_ok(repo_, "git -c protocol.file.allow=always submodule -q add ../subsrc sm && git commit -qm sm"));
    ASSERT_TRUE(git_ok(repo_, "git checkout -qb other && echo other > clash.txt && git commit -qam other"));
    ASSERT_TRUE(git_ok(repo_, "git checkout -q main && echo mine > clash.txt && git commit -qam mine"));
    git_ok(repo_, "git merge -q other");  // fails with the conflict
    t.file("repo/a.txt", "changed\n");
    t.file("repo/b.txt", "staged\n");
    t.file("repo/new/deep/x.txt", "x\n");
    t.file("repo/new/y.txt", "y\n");
    t.file("repo/x.log", "ignored\n");
    t.file("repo/build/out.o", "ignored\n");
    t.file("repo/sm/s.txt", "dirty\n");
    fs::remove(repo_ / "del.txt");
    fs::remove(repo_ / "t.txt");
    fs::create_symlink("a.txt", repo_ / "t.txt");
    ASSERT_TRUE(git_ok(repo_, "git add b.txt && git mv ren.txt ren2.txt"));
    built_ = true;
  }

  static inline TempTree* t_ = nullptr;
  static inline fs::path repo_;
  static inline bool built_ = false;
  std::unique_ptr<RepositoryOps> ops_;
};

TEST_F(StatusFixture, FullStatusMatchesGit) {
  const auto expected = porcelain(repo_);
  ASSERT_TRUE(expected.contains("clash.txt"));
  ASSERT_EQ(expected.at("ren.txt"), "D ");
  auto dirty = ops_->status(false);
  ASSERT_TRUE(dirty) << dirty.error().display();
  EXPECT_EQ(changed(*dirty), expected);
  for (const char* absent : {"x.log", "build/out.o", "sm", "sm/s.txt", "keep.txt"}) {
    EXPECT_FALSE(entries(*dirty).contains(absent)) << absent;
  }

  // With clean files: the same changes, plus every other tracked file at 0.
  auto all = ops_->status(true);
  ASSERT_TRUE(all);
  EXPECT_EQ(changed(*all), expected);
  const auto full = entries(*all);
  EXPECT_EQ(full.at("keep.txt"), 0u);
  EXPECT_EQ(full.at("dir/c.txt"), 0u);
  EXPECT_FALSE(full.contains("sm"));

  // Read in parts side by side: the same entries.
  ForcedSplit split(3);
  auto parts = ops_->status(true);
  ASSERT_TRUE(parts);
  EXPECT_EQ(entries(*parts), full);
  EXPECT_EQ(parts->entries.size(), all->entries.size());
}

TEST_F(StatusFixture, StatusWithinAFolderIsTheFullOneCutToIt) {
  const auto full = entries(*ops_->status(true));
  for (std::string folder : {"dir", "new", "new/deep", "sm", "missing"}) {
    SCOPED_TRACE(folder);
    std::map<std::string, std::uint32_t> cut;
    for (auto [path, bits] : full) {
      if (path.starts_with(folder + "/")) cut[path] = bits;
    }
    auto within = ops_->status(true, folder);
    ASSERT_TRUE(within);
    EXPECT_EQ(entries(*within), cut);
  }
}

TEST_F(StatusFixture, PerPathRefreshesAgreeWithFullOne) {
  const auto full = entries(*ops_->status(true));
  std::vector<fs::path> many;
  for (const char* rel : {"a.txt", "b.txt", "new/deep/x.txt", "del.txt", "ren.txt", "ren2.txt", "t.txt",
                          "clash.txt", "keep.txt"}) {
    SCOPED_TRACE(rel);
    const fs::path abs = repo_ / rel;
    auto one = ops_->status_for_paths(std::span(&abs, 1));
    ASSERT_TRUE(one) << one.error().display();
    const auto got = entries(*one);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.at(rel), full.at(rel));
    many.push_back(abs);
  }
  auto together = ops_->status_for_paths(many);
  ASSERT_TRUE(together);
  for (auto [path, bits] : entries(*together)) EXPECT_EQ(bits, full.at(path)) << path;
  EXPECT_EQ(entries(*together).size(), many.size());
  EXPECT_TRUE(ops_->status_for_paths({})->entries.empty());
}

TEST_F(StatusFixture, PathsOutsideTheWorkTreeAreRefused) {
  const std::vector<fs::path> one{t_->root() / "subsrc/s.txt"};
  const std::vector<fs::path> two{repo_ / "a.txt", t_->root() / "elsewhere"};
  for (const auto& paths : {one, two}) {
    auto r = ops_->status_for_paths(paths);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<Error::StripPrefix>());
    EXPECT_NE(r.error().display().find("Expected a path to be child of another path"), std::string::npos);
  }
}

TEST_F(StatusFixture, IgnoredAgreesWithCheckIgnore) {
  for (const char* rel : {"x.log", "build/out.o", "build", "a.txt", "new/y.txt", "deep/z.log", "keep.txt"}) {
    bool ignored = false;
    sh(repo_, std::string("git check-ignore -q '") + rel + "'", &ignored);
    EXPECT_EQ(ops_->is_ignored(rel), ignored) << rel;
  }
}

TEST(Status, LinkedWorktree) {
  TempTree t;
  auto main_tree = t.dir("main");
  t.file("main/a.txt", "a\n");
  t.file("main/b.txt", "b\n");
  ASSERT_TRUE(git_ok(main_tree, "git init -q -b main && git add . && git commit -qm base"));
  ASSERT_TRUE(git_ok(main_tree, "git worktree add -q ../wt -b feature"));
  auto wt = t.root() / "wt";
  t.file("wt/a.txt", "changed\n");
  t.file("wt/n/new.txt", "n\n");
  ASSERT_TRUE(git_ok(wt, "git rm -q b.txt"));
  auto ops = libgit2_status::open_repository(wt);
  ASSERT_TRUE(ops);
  auto s = ops->status(false);
  ASSERT_TRUE(s);
  EXPECT_EQ(changed(*s), porcelain(wt));
  EXPECT_EQ(changed(*s).size(), 3u);
  EXPECT_TRUE(porcelain(main_tree).empty());
}

TEST(Status, LingeringIndexLockCostsHalfASecondAndOneWarning) {
  TempTree t;
  auto repo = t.dir("r");
  t.file("r/a.txt", "a\n");
  ASSERT_TRUE(git_ok(repo, "git init -q -b main && git add . && git commit -qm base"));
  auto ops = libgit2_status::open_repository(repo);
  ASSERT_TRUE(ops);
  log::CaptureForTest capture(log::Level::Warn);
  // No lock: at once, well under the lock wait. A loaded machine may stall one call, never three in a row by
  // the lock wait's half second each.
  auto fastest = std::chrono::steady_clock::duration::max();
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    ops->wait_for_write();
    fastest = std::min(fastest, std::chrono::steady_clock::now() - t0);
  }
  EXPECT_LT(fastest, std::chrono::milliseconds(450));
  EXPECT_TRUE(capture.lines().empty());

  t.file("r/.git/index.lock", "");
  const auto t1 = std::chrono::steady_clock::now();
  ops->wait_for_write();
  const auto waited = std::chrono::steady_clock::now() - t1;
  EXPECT_GE(waited, std::chrono::milliseconds(500));
  EXPECT_LT(waited, std::chrono::seconds(5));  // bounded, with room for a loaded machine
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("despite lingering .git/index.lock"), std::string::npos);
  t.file("r/a.txt", "b\n");
  auto s = ops->status(false);  // the status is still read
  ASSERT_TRUE(s);
  EXPECT_EQ(changed(*s).at("a.txt"), " M");
}

// A tree read in parts side by side gives what git and the read in one piece give: changes in folders split
// further (big, big/a), a folder split up that has a file turned folder, a folder gone from the disk, a
// folder only HEAD still has, untracked folders and links, ignored files, a conflict, a staged rename.
TEST(Status, StatusReadInPartsMatchesGitAndTheWholeRead) {
  TempTree t;
  auto repo = t.dir("r");
  ASSERT_TRUE(git_ok(repo,
                     "git init -q -b main && mkdir -p big/a big/b big/c big/d old && "
                     "for i in $(seq 0 39); do echo $i > big/a/f$i; echo $i > big/d/f$i; done && "
                     "for i in $(seq 0 19); do echo $i > big/b/f$i; echo $i > big/c/f$i; done && "
                     "echo o > old/o.txt && echo top > top.txt && printf '*.log\\n' > .gitignore && "
                     "git add -A && git commit -qm base"));
  ASSERT_TRUE(git_ok(repo, "git checkout -qb other && echo other > big/a/f0 && git commit -qam other && "
                           "git checkout -q main && echo mine > big/a/f0 && git commit -qam mine"));
  git_ok(repo, "git merge -q other");  // fails with the conflict
  ASSERT_TRUE(git_ok(repo,
                     "echo changed > big/a/f1 && rm big/b/f1 && git rm -q big/c/f2 && "
                     "git rm -rq old && git mv big/a/f5 big/c/moved && "
                     "rm big/b/f3 && mkdir big/b/f3 && echo in > big/b/f3/inner && "
                     "echo n > big/new.txt && mkdir -p big/newdir/x && echo n > big/newdir/x/y && echo l > big/x.log && "
                     "ln -s a big/link && echo s > big/a/staged && git add big/a/staged && "
                     "echo 1 > big/c/f4 && git add big/c/f4 && echo 2 > big/c/f4 && rm -r big/d && echo u > new.txt"));
  const auto expected = porcelain(repo);
  ASSERT_EQ(expected.at("old/o.txt"), "D ");
  ASSERT_EQ(expected.at("big/d/f7"), " D");
  ASSERT_EQ(expected.at("big/a/f0"), "UU");
  auto ops = libgit2_status::open_repository(repo);
  ASSERT_TRUE(ops);
  for (const std::optional<std::string>& within : {std::optional<std::string>(), std::optional<std::string>("big")}) {
    SCOPED_TRACE(within.value_or("(whole tree)"));
    std::expected<GitStatusList, Error> whole = ops->status(true, within);
    ASSERT_TRUE(whole);
    for (std::size_t parts : {2, 3, 7}) {
      SCOPED_TRACE(parts);
      ForcedSplit split(parts);
      auto got = ops->status(true, within);
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(got->entries.size(), whole->entries.size());  // no path twice
      EXPECT_EQ(entries(*got), entries(*whole));
      auto refreshed = ops->full_refresh(within, GitRecencyConfig{true, 10, 50}, within ? repo / *within : repo);
      ASSERT_TRUE(refreshed.status);
      EXPECT_EQ(entries(*refreshed.status), entries(*whole));
      EXPECT_FALSE(refreshed.recency.empty());
      if (!within) {
        EXPECT_EQ(changed(*got), expected);
      }
    }
  }
}

// libgit2's own status of the whole work tree, read in one piece on a handle of its own (untracked files one
// by one, submodules excluded): the changed paths and their bits.
std::map<std::string, std::uint32_t> libgit2_changes(const fs::path& repo) {
  std::map<std::string, std::uint32_t> m;
  git_repository* r = nullptr;
  if (git_repository_open(&r, repo.c_str()) != 0) return m;
  git_status_options o = GIT_STATUS_OPTIONS_INIT;
  o.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS | GIT_STATUS_OPT_EXCLUDE_SUBMODULES;
  git_status_list* list = nullptr;
  if (git_status_list_new(&list, r, &o) == 0) {
    for (std::size_t i = 0; i < git_status_list_entrycount(list); ++i) {
      const git_status_entry* e = git_status_byindex(list, i);
      const git_diff_delta* d = e->head_to_index ? e->head_to_index : e->index_to_workdir;
      m[d->old_file.path] = static_cast<std::uint32_t>(e->status) & kGitStatusMask;
    }
  }
  git_status_list_free(list);
  git_repository_free(r);
  return m;
}

std::map<std::string, std::uint32_t> dirty_bits(const GitStatusList& list) {
  auto m = entries(list);
  std::erase_if(m, [](const auto& kv) { return kv.second == 0; });
  return m;
}

// An index that holds HEAD's tree, as its cached tree tells, spares the status its HEAD-to-index half, and
// only then: the statuses stay git's and libgit2's for work-tree changes of every kind on a fresh commit,
// for an index whose cached tree is whole but another commit's (a soft reset), a staged change and an
// entry added with intent to add; read in one piece and in parts.
TEST(Status, IndexHoldingHeadLeavesOutOnlyAnEmptyComparison) {
  TempTree t;
  auto repo = t.dir("r");
  ASSERT_TRUE(git_ok(repo,
                     "git init -q -b main && mkdir -p a b c && for i in 1 2 3 4 5 6; do echo $i > a/$i; "
                     "echo $i > b/$i; echo $i > c/$i; done && echo top > top.txt && "
                     "git add -A && git commit -qm base"));
  const auto check = [&](bool left_out) {
    for (std::size_t parts : {0, 3}) {
      SCOPED_TRACE(parts);
      std::optional<ForcedSplit> split;
      if (parts) split.emplace(parts);
      auto ops = libgit2_status::open_repository(repo);
      ASSERT_TRUE(ops);
      const std::size_t before = libgit2_status::testing::head_comparisons_left_out();
      auto got = ops->status(true);
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(libgit2_status::testing::head_comparisons_left_out() - before, left_out ? 1u : 0u);
      EXPECT_EQ(dirty_bits(*got), libgit2_changes(repo));
      EXPECT_EQ(entries(*got).size(), got->entries.size());  // each path once
    }
  };
  // Every kind of work-tree change on the commit the index holds.
  ASSERT_TRUE(git_ok(repo, "echo changed > a/1 && rm b/2 && rm a/3 && ln -s top.txt a/3 && echo n > c/new && "
                           "mkdir -p d/e && echo n > d/e/f"));
  check(true);
  EXPECT_EQ(changed(*libgit2_status::open_repository(repo)->status(true)), porcelain(repo));
  // The index holds a whole cached tree, of the commit after HEAD.
  ASSERT_TRUE(git_ok(repo, "git add -A && git commit -qm two && echo three > b/1 && git rm -q c/1 && "
                           "git commit -qam three && git reset -q --soft HEAD~1"));
  ASSERT_EQ(porcelain(repo).at("b/1"), "M ");
  check(false);
  EXPECT_EQ(changed(*libgit2_status::open_repository(repo)->status(true)), porcelain(repo));
  // A staged change on top of HEAD.
  ASSERT_TRUE(git_ok(repo, "git commit -qm again && echo staged > c/2 && git add c/2"));
  check(false);
  EXPECT_EQ(changed(*libgit2_status::open_repository(repo)->status(true)), porcelain(repo));
  // An entry added with intent to add, after a commit that wrote the cached tree without it.
  ASSERT_TRUE(git_ok(repo, "echo i > c/ita && git add -N c/ita && git commit -qm four c/2"));
  check(false);
}

// A folder read together with a sibling whose name starts with the folder's and sorts before "folder/" (as
// "d-x" and "d.h" do beside "d") keeps its tracked files: whole, from a scan (beside a staged change), and
// for the paths given.
TEST(Status, FolderBesideNamesStartingWithItKeepsItsFiles) {
  TempTree t;
  auto repo = t.dir("r");
  ASSERT_TRUE(git_ok(repo, "git init -q -b main && mkdir d && echo a > d/a && echo b > d/b && echo x > d-x && "
                           "echo h > d.h && echo t > top && git add -A && git commit -qm base && "
                           "echo s >> top && git add top && echo m >> d/b && echo m >> d-x"));
  const auto expected = porcelain(repo);
  ASSERT_EQ(expected, (std::map<std::string, std::string>{{"top", "M "}, {"d/b", " M"}, {"d-x", " M"}}));
  auto ops = libgit2_status::open_repository(repo);
  ASSERT_TRUE(ops);
  for (std::size_t parts : {1, 2, 3}) {
    SCOPED_TRACE(parts);
    ForcedSplit split(parts);
    const std::size_t before = libgit2_status::testing::scanned_statuses();
    auto got = ops->status(true);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(libgit2_status::testing::scanned_statuses() - before, parts > 1 ? 1u : 0u);  // with the staged change
    EXPECT_EQ(changed(*got), expected);
    EXPECT_EQ(entries(*got).size(), 5u);  // each tracked file once, d/a and d.h clean
  }
  const std::vector<fs::path> paths{repo / "d", repo / "d-x", repo / "d.h"};
  auto some = ops->status_for_paths(paths);
  ASSERT_TRUE(some) << some.error().display();
  EXPECT_EQ(entries(*some), (std::map<std::string, std::uint32_t>{{"d/a", 0},
                                                                  {"d/b", GIT_STATUS_WT_MODIFIED},
                                                                  {"d-x", GIT_STATUS_WT_MODIFIED},
                                                                  {"d.h", 0}}));
}

// The whole-tree status that takes clean entries from a scan of the work tree's stat data (files older
// than the index) leaves every change to libgit2: one that keeps size and modification time (only the
// change time tells), a mode change, deletions, kind changes both ways, untracked and ignored files and
// folders; inside a folder and for the whole tree, also with a kept repository.
TEST(Status, ScanOfStatDataLeavesEveryChangeToLibgit2) {
  TempTree t;
  auto repo = t.dir("r");
  ASSERT_TRUE(git_ok(repo,
                     "git init -q -b main && mkdir -p src/deep gone keep && for i in 1 2 3 4 5 6 7 8; do "
                     "echo $i > src/f$i; echo $i > src/deep/g$i; echo $i > keep/k$i; done && echo g > gone/g && "
                     "echo f > src/turned && echo f > src/turned-x && printf '*.log\\nout/\\n' > .gitignore && "
                     "touch -d '2020-01-01 00:00:00' $(find . -path ./.git -prune -o -type f -print) && "
                     "git add -A && git commit -qm base"));
  ASSERT_TRUE(git_ok(repo,
                     "echo 9 > src/f1 && touch -d '2020-01-01 00:00:00' src/f1 && chmod +x src/f2 && rm src/f3 && "
                     "rm -r gone && echo gone > gone && rm src/turned && mkdir src/turned && echo in > src/turned/x && "
                     "rm src/f4 && ln -s f5 src/f4 && echo more >> src/turned-x && echo n > src/new && mkdir -p src/newdir/a && echo n > src/newdir/a/b && "
                     "echo l > src/x.log && mkdir -p src/deep/out && echo o > src/deep/out/o"));
  // git compares change times to the second: it finds src/f1 modified only when the rewrite fell in another
  // second than the add. libgit2 compares nanoseconds too, reads it and finds it modified.
  auto expected = porcelain(repo);
  expected["src/f1"] = " M";
  ASSERT_EQ(expected.at("src/f2"), " M");
  ASSERT_EQ(expected.at("gone"), "??");
  ASSERT_EQ(expected.at("src/f4"), " T");
  ASSERT_FALSE(expected.contains("src/x.log"));
  const auto whole = [&](const std::optional<std::string>& within) {
    ForcedSplit one(1);  // a single libgit2 status, no scan
    return libgit2_status::open_repository(repo)->status(true, within);
  };
  for (const std::optional<std::string>& within : {std::optional<std::string>(), std::optional<std::string>("src")}) {
    SCOPED_TRACE(within.value_or("(whole tree)"));
    const auto reference = whole(within);
    ASSERT_TRUE(reference);
    ASSERT_EQ(entries(*reference).at("src/f1"), static_cast<std::uint32_t>(GIT_STATUS_WT_MODIFIED));
    ForcedSplit split(3);
    RepositoryCacheScope kept;
    for (int round = 0; round < 2; ++round) {
      const std::size_t before = libgit2_status::testing::scanned_statuses();
      auto got = libgit2_status::open_repository(repo)->status(true, within);
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(libgit2_status::testing::scanned_statuses() - before, 1u);
      EXPECT_EQ(got->entries.size(), entries(*got).size());  // each path once
      EXPECT_EQ(entries(*got), entries(*reference));
      if (!within) {
        EXPECT_EQ(changed(*got), expected);
      }
    }
    EXPECT_EQ(entries(*reference).at(within ? "src/f5" : "keep/k1"), 0u);
  }
}

// A repository kept open on a thread sees what git writes to the index and to the work tree between two
// refreshes, and one whose git directory was made anew in its place is opened again.
TEST(Status, KeptRepositorySeesChangesBetweenRefreshes) {
  TempTree t;
  auto repo = t.dir("r");
  t.file("r/a.txt", "a\n");
  t.file("r/b.txt", "b\n");
  ASSERT_TRUE(git_ok(repo, "git init -q -b main && git add . && git commit -qm base"));
  RepositoryCacheScope kept;
  const auto refresh = [&] {
    auto ops = libgit2_status::open_repository(repo);
    EXPECT_TRUE(ops);
    auto s = ops->status(true);
    EXPECT_TRUE(s);
    const fs::path one = repo / "a.txt";
    auto single = ops->status_for_paths(std::span(&one, 1));
    EXPECT_TRUE(single);
    EXPECT_EQ(entries(*single).at("a.txt"), entries(*s).at("a.txt"));
    return changed(*s);
  };
  EXPECT_TRUE(refresh().empty());
  t.file("r/a.txt", "changed\n");
  EXPECT_EQ(refresh(), porcelain(repo));
  ASSERT_TRUE(git_ok(repo, "git add a.txt"));
  EXPECT_EQ(refresh(), (std::map<std::string, std::string>{{"a.txt", "M "}}));
  ASSERT_TRUE(git_ok(repo, "git commit -qm two && git rm -q b.txt"));
  EXPECT_EQ(refresh(), porcelain(repo));
  ASSERT_TRUE(git_ok(repo, "git commit -qm three && git gc -q && echo more >> a.txt"));
  EXPECT_EQ(refresh(), (std::map<std::string, std::string>{{"a.txt", " M"}}));
  ASSERT_TRUE(git_ok(repo, "rm -rf .git && git init -q -b main && git add a.txt && git commit -qm fresh"));
  t.file("r/b.txt", "b\n");
  EXPECT_EQ(refresh(), (std::map<std::string, std::string>{{"b.txt", "??"}}));
}

}  // namespace
}  // namespace quarn_search
