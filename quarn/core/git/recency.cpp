/*
 * Scores files by how many recent commits changed them. The entry point reads HEAD, turns the base
 * into a path prefix within the work tree, and sets up a revision walk that, off the default
 * branch, leaves out history shared with it. The walk is then consumed commit by commit: each
 * non-merge commit's tree is compared with its parent's, and each reported path adds one to that
 * file's score. Most failures shorten or empty the result instead of being reported. libgit2
 * handles are freed by hand on every exit path, so a new early return must free what is open.
 */
#include "quarn/core/git/recency.h"

#include <git2.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/path/path.h"
#include "common/utf8/utf8.h"
#include "quarn/core/log/logger.h"

namespace quarn_search::recency {

namespace {

constexpr std::string_view kTarget = "quarn_search::scm::git::recency";
constexpr std::size_t kMaxCommits = 128;
// Scores stop at this value instead of wrapping round.
constexpr std::uint16_t kMaxScore = 32767;

std::optional<std::string> origin_head(git_repository* repo) {
  git_reference* ref = nullptr;
  if (git_reference_lookup(&ref, repo, "refs/remotes/origin/HEAD") != 0) return std::nullopt;
  std::optional<std::string> out;
  constexpr std::string_view kPrefix = "refs/remotes/origin/";
  // The target is null unless the reference is symbolic. A target of refs/remotes/origin/develop
  // gives "develop".
  if (const char* target = git_reference_symbolic_target(ref)) {
    std::string_view t(target);
    if (common::utf8::is_valid(t) && t.size() >= kPrefix.size() && t.starts_with(kPrefix)) {
      out = std::string(t.substr(kPrefix.size()));
    }
  }
  git_reference_free(ref);
  return out;
}

std::optional<std::string> configured_default(git_repository* repo) {
  git_config* cfg = nullptr;
  if (git_repository_config(&cfg, repo) != 0) return std::nullopt;
  // A live configuration object cannot hand out borrowed strings; the buffer form copies.
  git_buf buf = GIT_BUF_INIT;
  std::optional<std::string> out;
  if (git_config_get_string_buf(&buf, cfg, "init.defaultBranch") == 0 && buf.ptr && buf.size > 0) {
    out = std::string(buf.ptr, buf.size);
  }
  // Disposing is valid even if the look-up failed, since the buffer was initialised empty.
  git_buf_dispose(&buf);
  git_config_free(cfg);
  return out;
}

// The paths of the deltas a tree-to-tree diff with default options reports, one per delta, gathered until
// there are more than `limit`. Subtrees with the same id on both sides are skipped instead of walked, so a
// small commit costs the folders it touches. As the diff does, an entry whose kind changes (file, link,
// folder, submodule) counts as a deletion plus an addition, and a folder on one side only as every file in it.
class TreeChanges {
 public:
  TreeChanges(git_repository* repo, std::size_t limit) : repo_(repo), limit_(limit) {}

  std::vector<std::string> paths;
  bool failed = false;  // an object could not be read: the diff would have failed
  // Collection goes one past the limit, so a caller can tell a full list from a cut one: with
  // limit 3, three paths are complete and four mean too many.
  bool over() const { return paths.size() > limit_; }

  // The deltas at `path` between the old entry `a` and the new entry `b` (either may be null).
  void entries(const std::string& path, const git_tree_entry* a, const git_tree_entry* b) {
    if (over() || failed) return;
    if (a && b) {
      const unsigned ma = git_tree_entry_filemode(a), mb = git_tree_entry_filemode(b);
      // Equal ids mean equal content all the way down, so an unchanged folder is never loaded. The
      // mode is compared too, because a change of the executable bit alone leaves the id as it
      // was.
      if (ma == mb && git_oid_equal(git_tree_entry_id(a), git_tree_entry_id(b))) return;
      // The mask keeps the file type and drops the permissions: 0100644 to 0100755 is one change,
      // while 0100644 to 0120000 (a link) records the path twice.
      if ((ma & 0170000) != (mb & 0170000)) {
        all(path, a);
        all(path, b);
      } else if (ma == GIT_FILEMODE_TREE) {
        git_tree* ta = load(a);
        git_tree* tb = load(b);
        if (ta && tb) trees(path + "/", ta, tb);
        // Either tree may be null after a failed load; freeing null does nothing.
        git_tree_free(ta);
        git_tree_free(tb);
      } else {
        paths.push_back(path);
      }
      return;
    }
    if (a) all(path, a);
    if (b) all(path, b);
  }

  // The deltas between two trees (either may be null: empty) whose paths start with `prefix`.
  void trees(const std::string& prefix, const git_tree* a, const git_tree* b) {
    // Git orders folders as if their names ended in "/", so a file `a` comes before `a.c` but a
    // folder `a` comes after it. Sorting both sides by plain name lets the merge below pair a file
    // with the folder that replaced it.
    const auto sorted = [](const git_tree* t) {
      std::vector<const git_tree_entry*> v;
      const std::size_t n = t ? git_tree_entrycount(t) : 0;
      v.reserve(n);
      for (std::size_t i = 0; i < n; ++i) v.push_back(git_tree_entry_byindex(t, i));
      std::sort(v.begin(), v.end(), [](const git_tree_entry* x, const git_tree_entry* y) {
        return std::strcmp(git_tree_entry_name(x), git_tree_entry_name(y)) < 0;
      });
      return v;
    };
    const auto va = sorted(a), vb = sorted(b);
    std::size_t i = 0, j = 0;
    while ((i < va.size() || j < vb.size()) && !over() && !failed) {
      // An exhausted side loses the comparison, so the other side's entry is taken alone. With old
      // {a, c} and new {b, c}, a is reported as deleted, b as added, and the two c entries are
      // compared as a pair.
      const int cmp = i == va.size()   ? 1
                      : j == vb.size() ? -1
                                       : std::strcmp(git_tree_entry_name(va[i]), git_tree_entry_name(vb[j]));
      const git_tree_entry* ea = cmp <= 0 ? va[i++] : nullptr;
      const git_tree_entry* eb = cmp >= 0 ? vb[j++] : nullptr;
      entries(prefix + git_tree_entry_name(ea ? ea : eb), ea, eb);
    }
  }

 private:
  git_tree* load(const git_tree_entry* e) {
    git_tree* t = nullptr;
    if (git_tree_lookup(&t, repo_, git_tree_entry_id(e)) != 0) {
      // The failure is carried by `failed`, so libgit2's stored error is cleared rather than left
      // for an unrelated later call to find.
      git_error_clear();
      failed = true;
      return nullptr;
    }
    return t;
  }

  // Every delta below an entry present on one side only.
  void all(const std::string& path, const git_tree_entry* e) {
    if (over() || failed) return;
    // A submodule also stops here as one path: its id names a commit, not a tree that could be
    // loaded.
    if (git_tree_entry_filemode(e) != GIT_FILEMODE_TREE) {
      paths.push_back(path);
      return;
    }
    git_tree* t = load(e);
    if (!t) return;
    const std::size_t n = git_tree_entrycount(t);
    for (std::size_t i = 0; i < n && !over() && !failed; ++i) {
      const git_tree_entry* c = git_tree_entry_byindex(t, i);
      all(path + "/" + git_tree_entry_name(c), c);
    }
    // The entries borrow from the tree, so it is freed only after the loop and its recursion are
    // done.
    git_tree_free(t);
  }

  git_repository* repo_;
  std::size_t limit_;
};

// The entry at `path` in `tree` (null tree or no such entry: null); the caller frees it.
git_tree_entry* entry_at(const git_tree* tree, const std::string& path) {
  git_tree_entry* e = nullptr;
  if (!tree || git_tree_entry_bypath(&e, tree, path.c_str()) != 0) {
    git_error_clear();
    return nullptr;
  }
  return e;
}

}  // namespace

// Gives nullopt when an object could not be read. A list longer than `limit` was cut off and shows
// only that there were too many.
std::optional<std::vector<std::string>> changed_paths(git_repository* repo, const git_tree* old_tree,
                                                     const git_tree* new_tree, const std::optional<std::string>& prefix,
                                                     std::size_t limit) {
  TreeChanges changes(repo, limit);
  if (prefix) {
    git_tree_entry* a = entry_at(old_tree, *prefix);
    git_tree_entry* b = entry_at(new_tree, *prefix);
    // If the prefix exists in neither tree, both entries are null and the result is an empty list,
    // not a failure.
    changes.entries(*prefix, a, b);
    git_tree_entry_free(a);
    git_tree_entry_free(b);
  } else {
    changes.trees("", old_tree, new_tree);
  }
  if (changes.failed) return std::nullopt;
  return std::move(changes.paths);
}

std::optional<DefaultBranch> resolve_branch(git_repository* repo, const std::string& name) {
  git_reference* ref = nullptr;
  // The remote branch is tried first, so a stale local branch of the same name does not win.
  if (git_reference_dwim(&ref, repo, ("origin/" + name).c_str()) != 0 &&
      git_reference_dwim(&ref, repo, name.c_str()) != 0) {
    return std::nullopt;
  }
  std::optional<DefaultBranch> out;
  // The plain name is stored, without "origin/", because it is later compared with HEAD's short
  // name.
  if (const git_oid* id = git_reference_target(ref)) out = DefaultBranch{name, *id};
  git_reference_free(ref);
  return out;
}

std::optional<DefaultBranch> default_branch(git_repository* repo) {
  std::vector<std::string> candidates;
  if (auto o = origin_head(repo)) candidates.push_back(std::move(*o));
  if (auto c = configured_default(repo)) candidates.push_back(std::move(*c));
  candidates.emplace_back("main");
  candidates.emplace_back("master");
  // A name may occur twice, for example "main" from both origin and the fixed list; the repeat
  // costs one more failed look-up.
  for (const auto& c : candidates) {
    if (auto b = resolve_branch(repo, c)) return b;
  }
  return std::nullopt;
}

RecencyScores compute_recency(git_revwalk* walk, std::size_t max_commits, git_repository* repo,
                              const std::optional<std::string>& prefix, const GitRecencyConfig& config) {
  const std::size_t n = std::min(max_commits, kMaxCommits);
  // Skipped commits use up steps but not `analysed`, so the budget bounds a history full of
  // merges. A request for 10 commits allows 64 steps; one for 200 is cut to 128 commits and 640
  // steps.
  const std::size_t budget = std::max<std::size_t>(5 * n, 64);
  RecencyScores scores;
  std::size_t analysed = 0;
  for (std::size_t step = 0; step < budget && analysed < n; ++step) {
    git_oid id;
    const int rc = git_revwalk_next(&id, walk);
    if (rc == GIT_ITEROVER) break;
    // A failed step still uses budget, so an error that keeps coming back cannot loop for ever.
    if (rc != 0) continue;
    git_commit* commit = nullptr;
    if (git_commit_lookup(&commit, repo, &id) != 0) continue;
    // Compared with a single parent, a merge would be credited with all the work it brings in,
    // whose own commits the walk also visits.
    if (git_commit_parentcount(commit) > 1) {
      git_commit_free(commit);
      continue;
    }
    git_tree* tree = nullptr;
    git_tree* parent_tree = nullptr;
    if (git_commit_tree(&tree, commit) != 0) {
      git_commit_free(commit);
      continue;
    }
    // A root commit leaves parent_tree null, so all its files count as added.
    if (git_commit_parentcount(commit) == 1) {
      git_commit* parent = nullptr;
      if (git_commit_parent(&parent, commit, 0) == 0) {
        if (git_commit_tree(&parent_tree, parent) != 0) parent_tree = nullptr;
        git_commit_free(parent);
      }
    }
    auto changed = changed_paths(repo, parent_tree, tree, prefix, config.max_files_per_commit);
    git_tree_free(parent_tree);
    git_tree_free(tree);
    git_commit_free(commit);
    // A sweeping commit says little about any one file, so it scores nothing and does not count as
    // analysed.
    if (!changed || changed->size() > config.max_files_per_commit) continue;
    for (const std::string& raw : *changed) {
      std::string path = common::utf8::to_lossy(raw);
      std::string key;
      if (prefix) {
        const auto below = common::path::strip_dir_prefix(path, *prefix);
        // Nothing is left when the changed entry is the prefix itself, such as a file later
        // replaced by a folder.
        if (!below || below->empty()) continue;
        key = *below;
      } else {
        key = std::move(path);
      }
      auto [it, fresh] = scores.try_emplace(std::move(key), 1);
      if (!fresh && it->second < kMaxScore) ++it->second;
    }
    // A commit that touched nothing under the prefix still counts, so a quiet folder does not
    // reach further back in history.
    ++analysed;
  }
  QLOG_DEBUG(kTarget, "git recency computed", {{"files_scored", scores.size()}, {"commits_analyzed", analysed}});
  return scores;
}

RecencyScores repository_recency(git_repository* repo, const GitRecencyConfig& config, const Path& base) {
  log::Span span(log::Level::Debug, "compute_git_recency", {{"base_path", base}});
  if (!config.enabled || config.max_commits == 0) return {};
  git_reference* head = nullptr;
  // This fails on a branch without commits, which then has no scores.
  if (git_repository_head(&head, repo) != 0) return {};
  const git_oid* target = git_reference_target(head);
  if (!target) {
    git_reference_free(head);
    return {};
  }
  // The id and the name below are copied because both point into `head`, which is freed before
  // they are used.
  const git_oid head_id = *target;
  std::optional<std::string> head_name;
  if (const char* s = git_reference_shorthand(head); s && common::utf8::is_valid(s)) head_name = s;
  git_reference_free(head);

  std::optional<std::string> prefix;
  // A bare repository has no work tree, and a base at its root gives an empty relative path; both
  // leave the prefix unset and score the whole tree.
  if (const char* workdir = git_repository_workdir(repo)) {
    if (auto rel = common::path::relative_to(base.native(), workdir); rel && !rel->empty()) {
      prefix = common::utf8::to_lossy(*rel);
    }
  }

  git_revwalk* walk = nullptr;
  if (git_revwalk_new(&walk, repo) != 0) return {};
  if (git_revwalk_push(walk, &head_id) != 0) {
    git_revwalk_free(walk);
    return {};
  }
  // A detached HEAD has the short name "HEAD", so it is treated like a side branch.
  if (auto d = default_branch(repo); d && (!head_name || *head_name != d->name)) {
    git_oid base_id;
    // Hiding removes the merge base and its ancestors: if main is A-B-C and the branch adds D and
    // E after B, only E and D are walked. When HEAD is itself the merge base, hiding it would
    // empty the walk, so the full history is used.
    if (git_merge_base(&base_id, repo, &head_id, &d->id) == 0 && git_oid_cmp(&base_id, &head_id) != 0) {
      git_revwalk_hide(walk, &base_id);
    }
  }
  RecencyScores scores = compute_recency(walk, config.max_commits, repo, prefix, config);
  git_revwalk_free(walk);
  return scores;
}

}  // namespace quarn_search::recency
