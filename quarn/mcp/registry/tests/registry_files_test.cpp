// The registry with real indexes over real trees: which scopes share an index and which get their own
// (repository subdirectories, excluded directories, ignore files and heavy directories without a
// repository, extra ignore rules, the home directory), a repository appearing above a session, symbolic
// links, and the frecency store's warning and single purge.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <shared_mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/testing/temp_tree.h"
#include "quarn/core/dbs/frecency.h"
#include "quarn/core/log/logger.h"
#include "quarn/mcp/registry/registry.h"
#include "quarn/mcp/run_time.h"
#include "quarn/mcp/service/session_gate.h"

namespace quarn_mcp::registry {
namespace {

namespace fs = std::filesystem;
using common::async::CancellationToken;
using Result = std::expected<std::shared_ptr<Session>, ServiceError>;
// Limits each wait and also serves as the deadline for an index to become ready, so it has to
// leave room for real directory walks.
constexpr auto kBound = std::chrono::seconds(60);

// Creates missing parent directories first. The temporary stream closes at the end of its
// statement, so the content is on the file system before the caller opens a scope.
void write(const fs::path& p, const std::string& text = "x\n") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Needs a git command on the path. The assertion is in a helper, so a failure marks the test as
// failed but returns only from here; the calling test goes on.
void git_init(const fs::path& dir) {
  fs::create_directories(dir);
  const std::string cmd = "git init -q '" + dir.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

class RegistryFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = std::move(*RunTime::build(RunTime::Flavour::MultiThread));
    fs::create_directories(dir_ / "home");
    // The old value is copied because changing the variable can invalidate the pointer that getenv
    // returned. HOME points into the temporary tree before the registry is created, so home
    // directory rules apply to a directory the test controls.
    old_home_ = ::getenv("HOME") ? std::optional<std::string>(::getenv("HOME")) : std::nullopt;
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    gate_ = SessionGate::create();
    Registry::Settings s;
    s.io = rt_->io().get_executor();
    s.blocking = rt_->blocking().get_executor();
    registry_ = Registry::create(std::move(s));
  }
  void TearDown() override {
    // Sessions go first, so that their indexes can be freed while the registry's executors still
    // run. The runtime is shut down only after both.
    sessions_.clear();
    registry_.reset();
    rt_->shutdown(std::chrono::seconds(5));
    rt_.reset();
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
  }

  // Leaves file listing as the main work of each index. Git rules stay on, because most of these
  // tests depend on repositories and ignore files.
  static IndexOptions opts() {
    IndexOptions o;
    o.watch = false;
    o.warmup = false;
    o.content_indexing = false;
    return o;
  }

  Result open(const fs::path& scope, IndexOptions o = opts()) {
    auto pass = gate_->begin();
    auto f = asio::co_spawn(rt_->io(),
                            registry_->open(scope.string(), std::move(o), SessionKind::Mcp, std::move(*pass), CancellationToken()),
                            asio::use_future);
    EXPECT_EQ(f.wait_for(kBound), std::future_status::ready);
    auto r = f.get();
    // The fixture keeps every opened session until teardown. An index therefore outlives the
    // caller's result, and later opens in the same test can find and share it.
    if (r) sessions_.push_back(*r);
    return r;
  }
  // The session's index once ready (re-checked and possibly moved, as a tool call would).
  HandlePtr ready(const std::shared_ptr<Session>& s) {
    // Acquiring through the registry does more than wait: it checks again whether the index still
    // fits the session and may give it another. A failure is recorded and returned as null, so
    // callers check the handle before using it.
    auto f = asio::co_spawn(rt_->io(), Registry::acquire_session_index(s, Clock::now() + kBound, CancellationToken()),
                            asio::use_future);
    EXPECT_EQ(f.wait_for(kBound), std::future_status::ready);
    auto got = f.get();
    EXPECT_TRUE(got) << (got ? "" : index_error_text(got.error()));
    return got ? *got : nullptr;
  }

  common::testing::TempTree tree_{"quarn-registry-files"};
  const fs::path dir_ = tree_.root();
  std::unique_ptr<RunTime> rt_;
  std::optional<std::string> old_home_;
  std::shared_ptr<SessionGate> gate_;
  std::shared_ptr<Registry> registry_;
  std::vector<std::shared_ptr<Session>> sessions_;
};

TEST_F(RegistryFiles, RepositorySubdirectoriesShareItsIndexUnlessExcluded) {
  const fs::path repo = dir_ / "repo";
  git_init(repo);
  write(repo / ".gitignore", "excluded/\n");
  write(repo / "a" / "b" / "f.txt");
  write(repo / "excluded" / "x" / "g.txt");
  auto whole = open(repo);
  ASSERT_TRUE(whole) << whole.error().display();
  // The repository index is awaited first, so the opens that follow are judged against a finished
  // scan.
  const auto index = ready(*whole);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->index->repository, repo.string());

  auto sub = open(repo / "a" / "b");
  ASSERT_TRUE(sub) << sub.error().display();
  EXPECT_EQ((*sub)->handle()->index, index->index);
  EXPECT_EQ((*sub)->handle()->relative, "a/b/");

  // The index leaves this directory out: an index of its own, rooted at the directory itself.
  auto excluded = open(repo / "excluded" / "x");
  ASSERT_TRUE(excluded) << excluded.error().display();
  EXPECT_NE((*excluded)->handle()->index, index->index);
  EXPECT_EQ((*excluded)->handle()->index->root, (repo / "excluded" / "x").string());

  // Extra ignore rules never share: rooted at the scope, not at the work tree.
  IndexOptions extra = opts();
  extra.extra_ignore = {"*.log"};
  auto ruled = open(repo / "a", extra);
  ASSERT_TRUE(ruled) << ruled.error().display();
  // The same directory without the extra rule would be served by the repository's index with the
  // relative path "a/". Here the scope is its own root, so the relative path is empty.
  EXPECT_EQ((*ruled)->handle()->index->root, (repo / "a").string());
  EXPECT_EQ((*ruled)->handle()->relative, "");
  // Three indexes for four sessions: the repository, the excluded directory and the scope with
  // extra rules. The plain subdirectory added none.
  EXPECT_EQ(registry_->indexes().size(), 3u);
}

TEST_F(RegistryFiles, WithoutARepositoryIgnoreFilesAndHeavyDirectoriesCutCoverage) {
  const fs::path plain = dir_ / "plain";
  write(plain / "sub" / "f.txt");
  // The pattern matches no file in the directory. It is the presence of an ignore file below the
  // root that takes the directory out of the shared index, not what the file says.
  write(plain / "ignored" / ".gitignore", "*.tmp\n");
  write(plain / "ignored" / "f.txt");
  write(plain / "target" / "f.txt");
  write(plain / "node_modules" / "pkg" / "f.txt");
  auto whole = open(plain);
  ASSERT_TRUE(whole) << whole.error().display();
  const auto index = ready(*whole);
  ASSERT_TRUE(index);
  EXPECT_FALSE(index->index->repository);

  auto sub = open(plain / "sub");
  ASSERT_TRUE(sub);
  EXPECT_EQ((*sub)->handle()->index, index->index);
  EXPECT_EQ((*sub)->handle()->relative, "sub/");
  for (const fs::path& own : {plain / "ignored", plain / "target", plain / "node_modules" / "pkg"}) {
    auto s = open(own);
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ((*s)->handle()->index->root, own.string());
  }
  // With git rules off a ".gitignore" and the heavy directories change nothing.
  IndexOptions no_git = opts();
  // Options that differ in disable_git do not cover each other, so this open gets a second index
  // on the same root, and the subdirectory must then share that one.
  no_git.disable_git = true;
  auto whole_no_git = open(plain, no_git);
  ASSERT_TRUE(whole_no_git);
  const auto no_git_index = ready(*whole_no_git);
  auto ignored = open(plain / "ignored", no_git);
  ASSERT_TRUE(ignored);
  EXPECT_EQ((*ignored)->handle()->index, no_git_index->index);
  EXPECT_EQ((*ignored)->handle()->relative, "ignored/");
}

TEST_F(RegistryFiles, TheHomeDirectoryNeedsOptInAndIsNeverTheRootOfAnotherScope) {
  const fs::path home = dir_ / "home";
  auto refused = open(home);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "scope " + home.string() + " is the home directory or filesystem root, which requires explicit opt-in");
  // A work tree at the home directory: the index is made for the scope.
  git_init(home);
  write(home / "proj" / "f.txt");
  // The work tree would normally be the root, but here it is the home directory, and no opt-in was
  // given. The root falls back to the scope while the repository is still recorded as the home
  // directory.
  auto proj = open(home / "proj");
  ASSERT_TRUE(proj) << proj.error().display();
  EXPECT_EQ((*proj)->handle()->index->root, (home / "proj").string());
  EXPECT_EQ((*proj)->handle()->index->repository, home.string());
  IndexOptions opt_in = opts();
  opt_in.enable_home_scan = true;
  EXPECT_TRUE(open(home, opt_in));
}

TEST_F(RegistryFiles, ASymlinkedScopeIsItsTargetAndARepositoryAppearingAboveMovesTheSession) {
  const fs::path outer = dir_ / "outer";
  write(outer / "inner" / "f.txt");
  fs::create_directory_symlink(outer / "inner", dir_ / "link");
  auto s = open(dir_ / "link");
  ASSERT_TRUE(s) << s.error().display();
  // The link is resolved when the session opens, so scope, root and relative path are all
  // expressed in terms of the target.
  EXPECT_EQ((*s)->scope(), outer / "inner");
  const auto before = ready(*s);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->index->root, (outer / "inner").string());
  EXPECT_FALSE(before->index->repository);
  git_init(outer);
  // The same session is acquired again, not reopened. The check finds the new work tree above the
  // scope and moves the session to an index rooted there, which turns the relative path from ""
  // into "inner/".
  const auto after = ready(*s);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->index->repository, outer.string());
  EXPECT_EQ(after->index->root, outer.string());
  EXPECT_EQ(after->relative, "inner/");
  EXPECT_EQ((*s)->refresh_repository(), outer);
}

TEST_F(RegistryFiles, AnUnusableFrecencyStoreIsOneWarningOfEverySessionOnTheIndex) {
  // A regular file stands where the database path needs a directory, so opening "blocker/db" has
  // to fail.
  write(dir_ / "blocker");
  write(dir_ / "w" / "f.txt");
  IndexOptions o = opts();
  o.frecency_db = (dir_ / "blocker" / "db").string();
  // Capture starts before the first open, because the message is logged while the index is being
  // created.
  quarn_search::log::CaptureForTest capture(quarn_search::log::Level::Warn);
  auto first = open(dir_ / "w", o);
  auto second = open(dir_ / "w", o);
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)->handle()->index, (*second)->handle()->index);
  for (const auto& s : {*first, *second}) {
    const auto warnings = s->warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("Warning: failed to open frecency database " + *o.frecency_db + ": "))
        << warnings[0];
  }
  int logged = 0;
  for (const auto& line : capture.lines()) logged += line.find("Frecency database unavailable; ranking without it") != std::string::npos;
  // Both sessions carry the warning because it is stored in the index they share; it is logged
  // once because that index was created once.
  EXPECT_EQ(logged, 1);
}

TEST_F(RegistryFiles, TwoIndexesOnOneFrecencyStorePurgeIt) {
  write(dir_ / "p" / "f.txt");
  write(dir_ / "q" / "f.txt");
  IndexOptions o = opts();
  o.frecency_db = (dir_ / "db").string();
  // Different roots force separate indexes, while the shared database path brings both to the same
  // store.
  auto p = open(dir_ / "p", o);
  auto q = open(dir_ / "q", o);
  ASSERT_TRUE(p && q);
  EXPECT_NE((*p)->handle()->index, (*q)->handle()->index);
  EXPECT_TRUE((*p)->warnings().empty());
  std::shared_ptr<quarn_search::dbs::FrecencyTracker> a, b;
  {
    // The tracker pointer is read under the slot's lock and copied out, so it stays valid after
    // the lock is released.
    std::shared_lock lock((*p)->handle()->index->frecency->mu);
    a = (*p)->handle()->index->frecency->tracker;
  }
  {
    std::shared_lock lock((*q)->handle()->index->frecency->mu);
    b = (*q)->handle()->index->frecency->tracker;
  }
  ASSERT_TRUE(a && b);
  // One environment, one claim of its purge.
  EXPECT_EQ(a->env(), b->env());
  const auto deadline = Clock::now() + kBound;
  // The claim need not have been made by the time the opens return, so it is polled up to the
  // bound. If it never comes, the loop ends and the next check fails with 0.
  while (a->env()->purge_claimed().load() == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(a->env()->purge_claimed().load(), 1);
}

}  // namespace
}  // namespace quarn_mcp::registry
