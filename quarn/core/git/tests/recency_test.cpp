/*
 * Checks that per-file commit counts and changed-path lists agree with what git and libgit2
 * themselves answer. The counting tests build a throwaway repository, run the code under test
 * through recency(), and compare its scores, as an ordered map, with literal counts or with
 * oracle(), which recounts from git's own history listing. The last test goes below the scores and
 * compares recency::changed_paths with libgit2's tree diff. Commit order matters: the limit picks
 * the latest commits, so adding or moving a commit in a test can change which files are expected.
 */
#include <git2.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "quarn/core/git/recency.h"
#include "quarn/core/git/repository.h"
#include "quarn/core/git/tests/git_fixture.h"

namespace quarn_search {
namespace {

using testing::git_ok;
using testing::sh;
using common::testing::TempTree;
namespace fs = std::filesystem;

// On, at most 10 commits counted, and commits changing more than 50 files left out.
const GitRecencyConfig kService{true, 10, 50};

std::map<std::string, int> as_map(const RecencyScores& s) { return {s.begin(), s.end()}; }

// Splits at newlines and drops empty lines, so the empty output of a failed git command gives an
// empty list.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

// git's answer: the first `n` non-merge commits of `range` changing at most `max_files` files, counted per
// file (below `prefix`, keyed relative to it).
std::map<std::string, int> oracle(const fs::path& repo, const std::string& range, std::size_t n,
                                  std::size_t max_files, const std::string& prefix = "") {
  std::map<std::string, int> out;
  // Counts only commits within the file limit: one that is too wide is passed over and an older
  // commit takes its place.
  std::size_t taken = 0;
  for (const auto& c : lines(sh(repo, "git rev-list --no-merges " + range))) {
    if (taken == n) break;
    // --root makes the first commit list its files too; without it a commit with no parent prints
    // nothing.
    auto files = lines(sh(repo, "git diff-tree --root --no-commit-id --name-only -r " + c +
                                    (prefix.empty() ? "" : " -- " + prefix)));
    // With a prefix, the limit sees only the files below it. A commit with no file there has size
    // 0, passes, and still uses up one of the `n` places.
    if (files.size() > max_files) continue;
    ++taken;
    for (auto& f : files) {
      if (prefix.empty()) {
        ++out[f];
      } else if (f.starts_with(prefix + "/")) {
        // The extra 1 drops the slash: with prefix "src", "src/lib/a.c" is counted as "lib/a.c".
        ++out[f.substr(prefix.size() + 1)];
      }
    }
  }
  return out;
}

// Appends rather than overwrites, so a file given the same text again still changes and git has
// something to commit. `text` and the names go into single quotes in the shell, so they must not
// contain one.
void commit(const fs::path& repo, const std::vector<std::string>& files, const std::string& text) {
  std::string cmd;
  for (const auto& f : files) {
    fs::create_directories((repo / f).parent_path());
    cmd += "echo '" + text + "' >> '" + f + "' && ";
  }
  ASSERT_TRUE(git_ok(repo, cmd + "git add -A && git commit -qm c"));
}

// Opens the repository afresh on each call. A failed open is recorded as a test failure before the
// empty scores come back, so it cannot pass for an expected empty result.
RecencyScores recency(const fs::path& repo, const GitRecencyConfig& c, const fs::path& base) {
  auto ops = libgit2_status::open_repository(repo);
  EXPECT_TRUE(ops);
  return ops ? ops->recency(c, base) : RecencyScores{};
}

TEST(Recency, CountsRecentNonMergeCommitsOfTheDefaultBranch) {
  TempTree t;
  auto repo = t.dir("r");
  ASSERT_TRUE(git_ok(repo, "git init -q -b main"));
  commit(repo, {"old.txt", "hot.txt", "src/lib/a.c"}, "0");
  commit(repo, {"old.txt"}, "1");
  std::vector<std::string> wide;
  for (int i = 0; i < 51; ++i) wide.push_back(fmt::format("wide/f{}", i));
  wide.push_back("hot.txt");
  commit(repo, wide, "wide");  // 52 files: counts nothing
  // hot.txt changes at i = 0, 3, 6, 9 and src/lib/a.c at each even i.
  for (int i = 0; i < 10; ++i) {
    std::vector<std::string> files{fmt::format("f{}.txt", i % 4)};
    if (i % 3 == 0) files.push_back("hot.txt");
    if (i % 2 == 0) files.push_back("src/lib/a.c");
    commit(repo, files, std::to_string(i));
  }
  // Branches off one commit below main's tip, so both sides have a commit of their own to merge.
  // The side commit takes one of the ten places; the merge takes none.
  ASSERT_TRUE(git_ok(repo, "git checkout -qb side HEAD~1 && echo s > side.txt && git add . && git commit -qm side"));
  ASSERT_TRUE(git_ok(repo, "git checkout -q main && git merge -q --no-ff -m merge side"));

  const auto got = as_map(recency(repo, kService, repo));
  EXPECT_EQ(got, oracle(repo, "HEAD", 10, 50));
  // The ten are side and i = 9 down to 1. The change at i = 0 falls out, leaving 3, 6 and 9.
  EXPECT_EQ(got.at("hot.txt"), 3);  // a file in 3 of the last 10 non-merge commits
  EXPECT_FALSE(got.contains("wide/f0"));
  EXPECT_FALSE(got.contains("old.txt"));

  // A base below the work tree keys relative to itself and leaves other folders out.
  const auto sub = as_map(recency(repo, kService, repo / "src"));
  // Commits touching nothing under src still fill places, so lib/a.c is counted for i = 2, 4, 6
  // and 8.
  EXPECT_EQ(sub, oracle(repo, "HEAD", 10, 50, "src"));
  EXPECT_TRUE(sub.contains("lib/a.c"));
  EXPECT_EQ(sub.size(), 1u);

  // Off, or no commits to analyse: nothing.
  EXPECT_TRUE(recency(repo, {false, 10, 50}, repo).empty());
  EXPECT_TRUE(recency(repo, {true, 0, 50}, repo).empty());
}

TEST(Recency, FeatureBranchCountsOnlyItsOwnCommits) {
  struct Case {
    const char* name;
    const char* init;     // how the default branch is named
    const char* config;   // repository configuration made before the walk
    const char* feature;  // the branch checked out
  };
  // In the last two cases the feature branch is itself called main, so choosing the default by
  // that name alone would count the base commits as well.
  const Case cases[] = {
      {"main", "main", "", "feature"},
      {"master without origin or init.defaultBranch", "master", "", "topic"},
      {"init.defaultBranch names the default", "trunk", "git config init.defaultBranch trunk", "main"},
      {"origin/HEAD names the default", "stable", "git update-ref refs/remotes/origin/stable HEAD && "
                                                  "git symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/stable",
       "main"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree t;
    auto repo = t.dir("r");
    ASSERT_TRUE(git_ok(repo, std::string("git init -q -b ") + c.init));
    commit(repo, {"base1.txt"}, "1");
    commit(repo, {"base2.txt"}, "2");
    // Runs while the default branch is still checked out, so HEAD in the origin case is the commit
    // of base2.txt.
    if (*c.config) {
      ASSERT_TRUE(git_ok(repo, c.config));
    }
    ASSERT_TRUE(git_ok(repo, std::string("git checkout -qb ") + c.feature));
    commit(repo, {"feat.txt"}, "f1");
    commit(repo, {"feat.txt", "other.txt"}, "f2");
    EXPECT_EQ(as_map(recency(repo, kService, repo)), (std::map<std::string, int>{{"feat.txt", 2}, {"other.txt", 1}}));
    EXPECT_EQ(as_map(recency(repo, kService, repo)), oracle(repo, std::string(c.init) + "..HEAD", 10, 50));
    // On the default branch itself, the whole history counts.
    ASSERT_TRUE(git_ok(repo, std::string("git checkout -q ") + c.init));
    // Just base1.txt and base2.txt: the feature commits cannot be reached from here.
    EXPECT_EQ(as_map(recency(repo, kService, repo)).size(), 2u);
  }
}

TEST(Recency, MergesOnlyHistoryStopsAfterTheStepBudget) {
  TempTree t;
  auto repo = t.dir("r");
  ASSERT_TRUE(git_ok(repo, "git init -q -b main"));
  commit(repo, {"root.txt"}, "r");
  commit(repo, {"second.txt"}, "s");
  // 70 merge commits above them, each joining the two before it: every walk order meets all the merges
  // before the two plain commits at the bottom.
  std::string cmd = "a=$(git rev-parse HEAD~1) && b=$(git rev-parse HEAD) && tree=$(git rev-parse HEAD^{tree}) && "
                    "for i in $(seq 70); do m=$(GIT_COMMITTER_DATE=\"@$((1600000000 + i)) +0000\" "
                    "git commit-tree $tree -p $b -p $a -m m$i) && a=$b && b=$m; done && "
                    "git update-ref refs/heads/main $b";
  // Each merge reuses HEAD's tree, so it changes no file. commit-tree only writes objects, hence
  // the final update-ref that moves main to the last merge. In all there are 72 commits, within
  // the larger budget's 100 steps.
  ASSERT_TRUE(git_ok(repo, cmd));
  EXPECT_TRUE(recency(repo, kService, repo).empty());
  // A larger budget (max_commits 20: 100 steps) reaches the two plain commits.
  EXPECT_EQ(as_map(recency(repo, {true, 20, 50}, repo)),
            (std::map<std::string, int>{{"root.txt", 1}, {"second.txt", 1}}));
}

// The changed paths of every commit, read without walking equal subtrees, are the deltas libgit2's own
// tree-to-tree diff reports: whole folders added and removed, exec-bit changes, a file turned link or
// folder and back, a submodule, with and without a folder prefix; and the search stops past the limit.
TEST(Recency, ChangedPathsAreTheDeltasOfTheTreeDiff) {
  TempTree t;
  auto repo = t.dir("r");
  // Each step only stages; the loop below commits it, giving one commit per step. src/sub exists
  // in the index but not on disk, so the last step adds src/a alone: a plain add -A would stage
  // the removal of src/sub.
  const std::vector<std::string> steps = {
      "mkdir -p src/a/deep src/b docs && echo 1 > src/a/deep/x.c && echo 2 > src/a/y.c && echo 3 > src/b/z.c && "
      "echo 4 > docs/r.md && echo 5 > top.txt && git add -A",
      "echo more >> src/a/y.c && echo n > src/b/new.c && git add -A",
      "chmod +x src/b/z.c && git rm -rq src/a/deep && git add -A",
      "rm src/b/z.c && ln -s ../a/y.c src/b/z.c && rm top.txt && mkdir top.txt && echo in > top.txt/inner && git add -A",
      "rm src/b/z.c && echo back > src/b/z.c && git rm -rq top.txt && echo f > top.txt && mv docs src/docs && "
      "git add -A",
      "git update-index --add --cacheinfo 160000,$(git rev-parse HEAD),src/sub",
      "git update-index --cacheinfo 160000,$(git rev-parse HEAD~1),src/sub && rm -r src/a && echo a > src/a && "
      "git add -A src/a",
  };
  ASSERT_TRUE(git_ok(repo, "git init -q -b main"));
  for (const auto& step : steps) ASSERT_TRUE(git_ok(repo, step + " && git commit -qm step")) << step;

  // This test calls libgit2 directly, without open_repository, and libgit2 needs its global
  // initialisation before other calls.
  init_libgit2_options();
  git_repository* r = nullptr;
  ASSERT_EQ(git_repository_open(&r, repo.c_str()), 0);
  // The caller owns the returned tree and frees it. The cast holds because ^{tree} resolves to a
  // tree object.
  const auto tree_of = [&](const std::string& rev) {
    git_object* o = nullptr;
    EXPECT_EQ(git_revparse_single(&o, r, (rev + "^{tree}").c_str()), 0) << rev;
    return reinterpret_cast<git_tree*>(o);
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // Oldest first: with 7 steps, i = 0 gives HEAD~6 and i = 6 gives HEAD~0.
    const std::string rev = "HEAD~" + std::to_string(steps.size() - 1 - i);
    git_tree* now = tree_of(rev);
    // The first commit has no parent; a null tree stands for an empty one, so all its files count
    // as added.
    git_tree* before = i == 0 ? nullptr : tree_of(rev + "~1");
    for (const std::optional<std::string>& prefix : {std::optional<std::string>(), std::optional<std::string>("src"),
                                                     std::optional<std::string>("src/b")}) {
      SCOPED_TRACE(rev + " " + prefix.value_or("(whole tree)"));
      // libgit2 takes the pathspec as mutable char pointers, so this copy must outlive the diff
      // call.
      std::string spec = prefix.value_or("");
      char* spec_ptr = spec.data();
      git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
      if (prefix) {
        opts.pathspec.strings = &spec_ptr;
        opts.pathspec.count = 1;
      }
      git_diff* diff = nullptr;
      ASSERT_EQ(git_diff_tree_to_tree(&diff, r, before, now, &opts), 0);
      std::vector<std::string> expected;
      for (std::size_t d = 0; d < git_diff_num_deltas(diff); ++d) {
        const git_diff_delta* delta = git_diff_get_delta(diff, d);
        expected.emplace_back(delta->new_file.path ? delta->new_file.path : delta->old_file.path);
      }
      git_diff_free(diff);
      auto got = recency::changed_paths(r, before, now, prefix, 1000);
      ASSERT_TRUE(got);
      // Both sides are sorted, so the order in which changed_paths finds its paths is not checked.
      std::sort(expected.begin(), expected.end());
      std::sort(got->begin(), got->end());
      EXPECT_EQ(*got, expected);
      if (expected.size() > 2) {
        auto cut = recency::changed_paths(r, before, now, prefix, 2);
        ASSERT_TRUE(cut);
        // One more than the limit of 2: enough to tell that the limit was passed, without listing
        // the rest.
        EXPECT_EQ(cut->size(), 3u);
      }
    }
    // Null for the first commit, which git_tree_free accepts. Trees are freed before the
    // repository they came from.
    git_tree_free(before);
    git_tree_free(now);
  }
  git_repository_free(r);
}

}  // namespace
}  // namespace quarn_search
