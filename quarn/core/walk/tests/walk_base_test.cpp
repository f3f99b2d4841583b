/*
 * Runs walk_base against real directory trees on disk and checks which files, directories, flags
 * and ignore sources come back. A test builds its tree under the fixture's temporary root, fills a
 * WalkRequest, walks, and compares paths relative to the request's base. Several tests reuse one
 * request across walks, so a field set for one walk stays in force until it is reset. Git
 * repositories are made with the real git command, after the fixture has shut out the machine's
 * own git configuration.
 */
#include "quarn/core/walk/walk_base.h"

#include <gtest/gtest.h>

#include <set>

#include "common/testing/temp_tree.h"
#include "quarn/core/git/tests/git_commands.h"

namespace quarn_search::walk {
namespace {

using common::testing::TempTree;
namespace fs = std::filesystem;

class WalkBaseTest : public ::testing::Test {
 protected:
  // User or system git settings could name a global excludes file and hide files these tests
  // expect, so HOME points into the temporary tree and both config levels are switched off before
  // a repository is created.
  void SetUp() override {
    ::setenv("HOME", t_.dir("home").c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  }
  // Workers fill separate slots, so the order of records is not fixed; a set makes the comparison
  // independent of it, but also hides duplicates.
  std::set<std::string> files_of(const WalkOutput& out) {
    std::set<std::string> s;
    for (const auto& f : out.files) s.insert(f.rel_path);
    return s;
  }
  // The pointer refers into `out.files` and is valid while `out` lives unchanged; null means no
  // such path.
  const FileRecord* record(const WalkOutput& out, const std::string& rel) {
    for (const auto& f : out.files) {
      if (f.rel_path == rel) return &f;
    }
    return nullptr;
  }
  // GoogleTest builds a new fixture per test, so names such as "repo" can be reused between tests.
  TempTree t_;
};

TEST_F(WalkBaseTest, ModesDecideHiddenEntriesAndHeavyDirectories) {
  const char* files[] = {"src/a.rs", ".github/workflows/ci.yml", ".env", "node_modules/x.js", "a/target/debug/y",
                         "build/out.txt", "ignored-by-dot-ignore.txt"};
  auto make = [&](const std::string& dir, bool repo) {
    for (auto f : files) t_.file(dir + "/" + f, "x");
    t_.file(dir + "/.gitignore", "build/\n");
    t_.file(dir + "/.ignore", "ignored-by-dot-ignore.txt\n");
    if (repo) {
      // EXPECT, not ASSERT: a fatal assertion returns void, which this lambda cannot do.
      EXPECT_EQ(quarn_search::testing::run_git("init -q " + (t_.root() / dir).string()), 0);
    }
    return t_.root() / dir;
  };
  auto repo = make("repo", true);
  auto plain = make("plain", false);

  WalkRequest r;
  r.base = repo;
  r.has_repository = true;
  auto out = walk_base(r);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(files_of(*out), (std::set<std::string>{".gitignore", ".ignore", "src/a.rs", ".github/workflows/ci.yml",
                                                  ".env", "node_modules/x.js", "a/target/debug/y"}));
  EXPECT_FALSE(out->standalone);
  EXPECT_TRUE(out->rules_base);

  // The same files without a repository: hidden entries are skipped and the heavy directory globs
  // apply, which removes node_modules and a/target.
  r.base = plain;
  r.has_repository = false;
  out = walk_base(r);
  ASSERT_TRUE(out);
  EXPECT_EQ(files_of(*out), (std::set<std::string>{"src/a.rs"}));
  EXPECT_TRUE(out->standalone);

  // disable_git wins over has_repository. Hidden entries stay visible in this mode, so the walk
  // callback has to skip ".git" itself, while .ignore rules still apply.
  r.base = repo;
  r.has_repository = true;
  r.ignore.disable_git = true;
  out = walk_base(r);
  ASSERT_TRUE(out);
  auto got = files_of(*out);
  EXPECT_TRUE(got.count("build/out.txt"));
  EXPECT_TRUE(got.count("node_modules/x.js"));
  EXPECT_FALSE(got.count("ignored-by-dot-ignore.txt"));
  for (auto& f : got) EXPECT_FALSE(f.starts_with(".git/")) << f;

  r.ignore.disable_git = false;
  r.ignore.disable_ignore_files = true;
  out = walk_base(r);
  ASSERT_TRUE(out);
  got = files_of(*out);
  EXPECT_TRUE(got.count("ignored-by-dot-ignore.txt"));
  EXPECT_FALSE(got.count("build/out.txt"));

  r.ignore = {};
  r.ignore.extra_ignore = {"*.rs"};
  out = walk_base(r);
  ASSERT_TRUE(out);
  EXPECT_FALSE(files_of(*out).count("src/a.rs"));
  // The explicit length keeps the NUL; built from the bare literal, the string would end at "a"
  // and pass as a valid rule.
  r.ignore.extra_ignore = {std::string("a\0b", 3)};
  out = walk_base(r);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "Filesystem walk failed: invalid extra ignore rules: InvalidInput");
}

// The base is tested as both "vendor" and "vendor/", because a pattern ending in a slash matches
// directories only. b.tmp is listed too, so the parent's "*.tmp" is gone along with "vendor/".
TEST_F(WalkBaseTest, IgnoredDirectoryAsBaseStillYieldsFiles) {
  auto repo = t_.dir("repo");
  ASSERT_EQ(quarn_search::testing::run_git("init -q " + repo.string()), 0);
  t_.file("repo/.gitignore", "vendor/\n*.tmp\n");
  t_.file("repo/vendor/lib/a.c", "x");
  t_.file("repo/vendor/lib/b.tmp", "x");
  WalkRequest r;
  r.base = repo / "vendor";
  r.has_repository = true;
  auto out = walk_base(r);
  ASSERT_TRUE(out);
  // The git context is dropped as a whole: the base would otherwise vanish under its own rule.
  EXPECT_EQ(files_of(*out), (std::set<std::string>{"lib/a.c", "lib/b.tmp"}));
}

TEST_F(WalkBaseTest, ItemFlagsAndFields) {
  auto base = t_.dir("flags");
  const char* names[] = {"photo.PNG", "photo.png", "archive.tar.gz", ".bashrc", "Makefile", "main.RS",
                         "a.c++", "notes.txt", "clean.blp", "dirty.blp", "x."};
  for (auto n : names) t_.file("flags/" + std::string(n), "text");
  t_.file("flags/dirty.blp", std::string("ab\0cd", 5));
  // A name that is not valid UTF-8 reaches the suffix lookups as empty, so this .rs file gets
  // language 0, while its path is kept with U+FFFD in place of the bad byte.
  t_.file("flags/bad\xff.rs", "x");
  t_.file("flags/longer_name\xff", "x");  // the invalid byte past the first eight
  t_.file("flags/sub/deep.py", "123456");
  WalkRequest r;
  r.base = base;
  r.ignore.disable_git = true;  // hidden files visible, no heavy rules
  auto out = walk_base(r);
  ASSERT_TRUE(out);
  struct Case {
    std::string rel;
    bool binary;
    int language;
  } cases[] = {
      {"photo.PNG", false, 0}, {"photo.png", true, 0}, {"archive.tar.gz", true, 0}, {".bashrc", false, 15},
      {"Makefile", false, 0},  {"main.RS", false, 1},  {"a.c++", false, 6},         {"notes.txt", false, 0},
      {"clean.blp", false, 0}, {"dirty.blp", true, 0}, {"x.", false, 0},           {"bad\xEF\xBF\xBD.rs", false, 0},
      {"longer_name\xEF\xBF\xBD", false, 0}, {"sub/deep.py", false, 2},
  };
  for (const auto& c : cases) {
    const FileRecord* rec = record(*out, c.rel);
    ASSERT_TRUE(rec) << c.rel;
    EXPECT_EQ(rec->item.is_binary(), c.binary) << c.rel;
    EXPECT_EQ(rec->item.language(), c.language) << c.rel;
  }
  // Not null: the table above has already asserted this path. name_start is 4, the length of
  // "sub/".
  const FileRecord* deep = record(*out, "sub/deep.py");
  EXPECT_EQ(deep->item.path.name_start, 4);
  EXPECT_EQ(deep->item.size, 6u);
  EXPECT_GT(deep->item.modified, 1'600'000'000u);
  EXPECT_GE(deep->item.inode_stamp, 1u);
  EXPECT_GE(deep->item.ctime_stamp, 1u);
  EXPECT_EQ(deep->item.parent_dir, kNoParentDir);
  EXPECT_FALSE(deep->item.git_status);
  EXPECT_EQ(std::count(out->dirs.begin(), out->dirs.end(), "sub/"), 1);
}

TEST_F(WalkBaseTest, SubRootCancelAndErrors) {
  auto base = t_.dir("b");
  t_.file("b/x/y/in.txt", "x");
  t_.file("b/x/other.txt", "x");
  t_.file("b/z/out.txt", "x");
  std::vector<fs::path> hooked;
  std::mutex mu;
  WalkRequest r;
  r.base = base;
  r.sub_root = base / "x/y";
  r.ignore.disable_git = true;
  // Workers may call the hook concurrently, hence the lock.
  r.dir_hook = std::make_shared<DirHook>([&](const fs::path& d) {
    std::lock_guard lock(mu);
    hooked.push_back(d);
  });
  // The stale 99 shows that the counter is reset; one file is below the progress step of 13, so
  // the final 1 comes from the store after the walk.
  r.progress = std::make_shared<std::atomic<uint64_t>>(99);
  auto out = walk_base(r);
  ASSERT_TRUE(out);
  EXPECT_EQ(files_of(*out), (std::set<std::string>{"x/y/in.txt"}));
  EXPECT_EQ(r.progress->load(), 1u);
  // "x" is an ancestor of the sub-root: it is walked through but neither recorded nor passed to
  // the hook. "z" and "x/other.txt" lie outside and are skipped.
  EXPECT_EQ(out->dirs, (std::vector<std::string>{"x/y/"}));
  EXPECT_EQ(hooked, (std::vector<fs::path>{base / "x/y"}));

  r.sub_root = t_.dir("elsewhere");
  out = walk_base(r);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(),
            "Filesystem walk failed: " + (t_.root() / "elsewhere").string() + " is not under the walk root " + base.string());

  r.sub_root.reset();
  r.cancel = std::make_shared<std::atomic<bool>>(false);
  // The flag is raised from inside the walk. Timing does not matter, since walk_base checks it
  // again after the walk ends.
  r.dir_hook = std::make_shared<DirHook>([&](const fs::path&) { r.cancel->store(true); });
  out = walk_base(r);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "Filesystem walk failed: the walk was cancelled");

  // The flag is still true and would turn the next error into a cancellation; the hook
  // dereferences it, so both are cleared.
  r.cancel.reset();
  r.dir_hook.reset();
  r.base = base / "missing";
  out = walk_base(r);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "Filesystem walk failed: ReadFailed");
}

TEST_F(WalkBaseTest, SourcesRecordEveryIgnoreFileRead) {
  auto repo = t_.dir("repo");
  ASSERT_EQ(quarn_search::testing::run_git("init -q " + repo.string()), 0);
  t_.file("repo/.gitignore", "*.o\n");
  t_.file("repo/a/.gitignore", "x\n");
  t_.file("repo/a/b/.ignore", "y\n");
  t_.file("repo/.git/info/exclude", "z\n");
  WalkRequest r;
  r.base = repo;
  r.has_repository = true;
  auto out = walk_base(r);
  ASSERT_TRUE(out);
  std::set<fs::path> paths;
  for (const auto& s : out->sources) {
    paths.insert(s.path);
    ASSERT_TRUE(s.state);
    EXPECT_TRUE(s.state->stable);
  }
  EXPECT_EQ(paths, (std::set<fs::path>{repo / ".gitignore", repo / "a/.gitignore", repo / "a/b/.ignore",
                                       repo / ".git/info/exclude"}));
  // Equal sizes mean no path was recorded twice: the root's own files are read before the walk,
  // and the walker's callback passes over them.
  EXPECT_EQ(paths.size(), out->sources.size());
}

}  // namespace
}  // namespace quarn_search::walk
