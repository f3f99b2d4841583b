/*
 * Checks the rules that tell whether recorded ignore files and compiled walk rules can still be
 * relied on, against real files in a temporary tree. The first tests set a file's modification
 * time around a fixed walk window and compare it with a recorded state. The source test reads
 * files, edits one and looks at what finish() returns. The path tests run a real walk, wrap its
 * rules in a context and ask about single paths, moving from compiled rules to the heavy-directory
 * fallback and the repository. The last test is a plain table on path text.
 */
#include "quarn/core/walk/ignore_rules.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/testing/temp_tree.h"
#include "platform/fs/fault_injection.h"
#include "quarn/core/git/tests/git_commands.h"
#include "quarn/core/walk/walk_base.h"

namespace quarn_search {
namespace {

using common::testing::TempTree;
namespace fs = std::filesystem;
using walk::rules::IgnoreSourceState;
using walk::rules::WallTime;

// Sets access and modification time alike, to the nanosecond. A failed ASSERT_EQ leaves only this
// helper, not the test that called it, so the caller would go on with the old time.
void set_mtime(const fs::path& p, WallTime t) {
  timespec ts[2] = {{t.seconds, static_cast<long>(t.nanos)}, {t.seconds, static_cast<long>(t.nanos)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

TEST(IgnoreFileChanged, TimeWindowsAndContent) {
  TempTree t;
  auto f = t.file(".gitignore", "*.o\n");
  // A fixed ten-second window in the past keeps the cases independent of the clock. Times close to
  // either end count as changed: one second before the start or after the finish is too near to
  // tell the order of write and walk, while sixty seconds away is settled.
  const WallTime started{1'700'000'000, 0}, finished{1'700'000'010, 0};
  const uint64_t hash = walk::rules::content_hash("*.o\n");
  IgnoreSourceState stable{true, hash, started, finished};

  struct Case {
    const char* what;
    std::optional<IgnoreSourceState> state;
    WallTime mtime;
    bool changed;
  } cases[] = {
      {"settled long before the walk", stable, {started.seconds - 60, 0}, false},
      {"within 2 s before the walk", stable, {started.seconds - 1, 0}, true},
      {"during the walk", stable, {started.seconds + 5, 0}, true},
      {"touched 1 s after the walk", stable, {finished.seconds + 1, 0}, true},
      {"touched a minute after the walk", stable, {finished.seconds + 60, 0}, false},
      {"edited while the walk ran", IgnoreSourceState{false, hash, started, finished}, {finished.seconds + 60, 0}, true},
      {"content differs", IgnoreSourceState{true, hash ^ 1, started, finished}, {started.seconds - 60, 0}, true},
      {"no recorded state", std::nullopt, {started.seconds - 60, 0}, true},
  };
  // The file's text stays "*.o\n" throughout and only its time moves, so the content case differs
  // through the recorded hash, which has one bit flipped.
  for (const auto& c : cases) {
    set_mtime(f, c.mtime);
    EXPECT_EQ(walk::rules::ignore_file_changed(c.state, f), c.changed) << c.what;
  }
  // A deleted file counts as changed even though its recorded state was stable.
  fs::remove(f);
  EXPECT_TRUE(walk::rules::ignore_file_changed(stable, f));
}

// A settled ignore file that cannot be opened, read whole or stat-ed may differ from what the walk used:
// it counts as changed (its subtree is walked again), never as settled.
TEST(IgnoreFileChanged, AFileThatCannotBeCheckedHasChanged) {
  TempTree t;
  auto f = t.file(".gitignore", "*.o\n");
  const WallTime started{1'700'000'000, 0}, finished{1'700'000'010, 0};
  const IgnoreSourceState stable{true, walk::rules::content_hash("*.o\n"), started, finished};
  set_mtime(f, {started.seconds - 60, 0});
  // The same state and time give "unchanged" without a fault, so each true result below comes from
  // the injected failure.
  ASSERT_FALSE(walk::rules::ignore_file_changed(stable, f));
  struct Case {
    const char* what;
    std::function<void(platform::fs::FaultInjectingFileSystem&)> fault;
  } cases[] = {
      {"open fails", [&](auto& fs) { fs.fail_open_regular(f, EACCES); }},
      {"read fails part-way", [&](auto& fs) { fs.fail_read(f, EIO, 2); }},
      {"stat fails", [&](auto& fs) { fs.fail_stat(f, EACCES); }},
  };
  for (const auto& c : cases) {
    platform::fs::FaultInjectingFileSystem files;
    c.fault(files);
    EXPECT_TRUE(walk::rules::ignore_file_changed(stable, f, &files)) << c.what;
    // Shows that the check reached the file through the given file system and did not answer
    // without looking.
    EXPECT_GE(files.calls(f), 1u) << c.what;
  }
}

TEST(IgnoreSources, FinishSortsDedupesAndChecksStability) {
  TempTree t;
  auto a = t.file("a/.gitignore", "x\n");
  auto b = t.file("b/.gitignore", "y\n");
  walk::rules::IgnoreSources sources({".gitignore"}, WallTime::now());
  // b is read before a, a is read twice (through its folder and by its own path), and the last
  // path does not exist. The result must still be a then b, with one entry for a and none for the
  // missing file.
  sources.read_ignore_file(b);
  sources.load_ignore_files(t.root() / "a");
  sources.read_ignore_file(a);
  sources.read_ignore_file(t.root() / "missing/.gitignore");
  // Rewriting b after its rules were read makes its recorded content out of date, which finish()
  // must report as not stable, while a stays stable.
  t.file("b/.gitignore", "changed\n");
  auto out = sources.finish();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].path, a);
  EXPECT_TRUE(out[0].state->stable);
  EXPECT_EQ(out[1].path, b);
  EXPECT_FALSE(out[1].state->stable);
  EXPECT_LE(out[0].state->walk_started, out[0].state->walk_finished);
}

// Gives each test its own tree and keeps the machine's system and user git configuration from
// adding ignore rules.
class IsPathIgnored : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  }
  // Walks `base` for real and stores the resulting rules as the context's root rules, with no
  // subtree entries. Without a repository the walk is a standalone one, which brings its own
  // hidden-name and heavy-directory rules.
  walk::IgnoreCheckContext walked(const fs::path& base, bool repository_mode) {
    walk::WalkRequest r;
    r.base = base;
    r.has_repository = repository_mode;
    auto out = walk::walk_base(r);
    EXPECT_TRUE(out);
    auto rules = std::make_shared<walk::IgnoreRules>();
    rules->root = std::make_shared<walk::WalkIgnoreRules>(
        walk::WalkIgnoreRules{*out->rules_base, out->rules, out->standalone});
    walk::IgnoreCheckContext ctx;
    ctx.base = base;
    ctx.rules = rules;
    return ctx;
  }
  TempTree t_;
};

TEST_F(IsPathIgnored, CompiledRulesAndExistingAncestors) {
  auto base = t_.dir("repo");
  t_.file("repo/.gitignore", "build/\n*.log\n");
  t_.file("repo/build/keep", "x");
  t_.file("repo/src/a.rs", "x");
  auto ctx = walked(base, true);
  struct Case {
    const char* rel;
    bool ignored;
  } cases[] = {
      {"build/keep", true},
      {"build/deleted.o", true},  // deleted, but its existing ancestor matches
      {"src/gone.log", false},    // deleted, matched only by its own name: the existing ancestor src/ decides
      {".env", false},            // repository mode: hidden names are decided by the rules
      {"src/a.rs", false},
  };
  for (const auto& c : cases) EXPECT_EQ(walk::is_path_ignored(ctx, base / c.rel), c.ignored) << c.rel;
  // The same "*.log" rule that did not count for the deleted src/gone.log applies here, because
  // this file exists and is therefore tested by its own name.
  t_.file("repo/src/here.log", "x");
  EXPECT_TRUE(walk::is_path_ignored(ctx, base / "src/here.log"));
  // The name would match "*.log", but the path lies outside the base, so the rules do not apply to
  // it.
  EXPECT_FALSE(walk::is_path_ignored(ctx, t_.root() / "outside/x.log"));
}

TEST_F(IsPathIgnored, StandaloneHidesDotNamesAndFallbacks) {
  auto base = t_.dir("plain");
  t_.file("plain/a.txt", "x");
  t_.dir("plain/node_modules");
  auto ctx = walked(base, false);
  EXPECT_TRUE(walk::is_path_ignored(ctx, base / ".env"));
  EXPECT_TRUE(walk::is_path_ignored(ctx, base / "node_modules"));  // a heavy-directory rule of the walk
  EXPECT_FALSE(walk::is_path_ignored(ctx, base / "a.txt"));

  // A subtree entry without compiled rules falls through to the heavy-directory substring test.
  auto rules = std::make_shared<walk::IgnoreRules>(*ctx.rules);
  // The change goes into a copy of the rules. A null entry under "pkg" means paths below it have
  // no compiled rules to answer for them, so the later fallbacks decide.
  rules->subtrees["pkg"] = nullptr;
  ctx.rules = rules;
  ctx.heavy_dir_fallback = true;
  // The fallback looks for a substring, so "node_modules_cache" is caught although the folder is
  // not named exactly "node_modules".
  EXPECT_TRUE(walk::is_path_ignored(ctx, base / "pkg/node_modules_cache/x"));
  EXPECT_FALSE(walk::is_path_ignored(ctx, base / "pkg/src/x"));
  // Turning git off also turns this fallback off: the path that was ignored two checks above is
  // now kept.
  ctx.disable_git = true;
  EXPECT_FALSE(walk::is_path_ignored(ctx, base / "pkg/node_modules_cache/x"));
}

TEST_F(IsPathIgnored, RepositoryCheckWhenNoRulesCover) {
  auto repo = t_.dir("r");
  ASSERT_EQ(quarn_search::testing::run_git("init -q " + repo.string()), 0);
  t_.file("r/.gitignore", "*.tmp\n");
  auto ops = libgit2_status::open_repository(repo);
  ASSERT_TRUE(ops);
  // No compiled rules are set, so the answer must come from the repository. The context holds a
  // raw pointer to it, so `ops` has to outlive `ctx`. Neither queried path exists on disk; "*.tmp"
  // is matched on the name alone.
  walk::IgnoreCheckContext ctx;
  ctx.base = repo;
  ctx.repository = ops.get();
  ctx.repository_work_tree_recorded = repo;
  ctx.repository_work_tree = repo;
  EXPECT_TRUE(walk::is_path_ignored(ctx, repo / "x/y.tmp"));
  EXPECT_FALSE(walk::is_path_ignored(ctx, repo / "x/y.txt"));
}

// The table pins where a heavy name counts: "node_modules" as first or last component, but
// "target" alone and not "target/foo". Absolute paths and paths with ".." give false, the empty
// path gives true.
TEST(SubtreeKeepsIgnoredDirs, Examples) {
  struct Case {
    const char* path;
    bool keeps;
  } cases[] = {
      {"src/app", true}, {"node_modules/react", false}, {"a/node_modules", false}, {"target", false},
      {"target/foo", true}, {"Library", false}, {"", true}, {"/abs/path", false}, {"a/../b", false},
      {"x/Library/Application Support/y", false}, {"./src", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ignore::subtree_keeps_ignored_dirs(c.path), c.keeps) << c.path;
}

}  // namespace
}  // namespace quarn_search
