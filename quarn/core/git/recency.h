// Commit recency: how many of the current branch's recent commits touched each file.
//
// The walk starts at HEAD. On a branch other than the default one, the merge base with the default branch
// is hidden, so only the branch's own commits count. Merge commits and commits changing more than
// `max_files_per_commit` files are skipped; at most min(max_commits, 128) commits are analysed and at most
// max(5 x that, 64) walk steps taken.
// Thread-safety: the functions use the handle they are given, which belongs to the calling thread.
#pragma once

#include <git2/types.h>

#include <optional>
#include <string>
#include <vector>

#include "quarn/core/git/repository.h"

namespace quarn_search::recency {

struct DefaultBranch {
  std::string name;
  git_oid id;
};

// The default branch: origin's HEAD, "init.defaultBranch", "main", "master" (the first that resolves).
std::optional<DefaultBranch> default_branch(git_repository* repo);
// `name` resolved as "origin/<name>", else as `name`; nothing without a direct target.
std::optional<DefaultBranch> resolve_branch(git_repository* repo, const std::string& name);
// The paths, one per delta, that a tree-to-tree diff with default options reports from `old_tree` to
// `new_tree` (either may be null: empty), limited to `prefix` (a folder, taken literally) when given: a
// changed file once, a file turned link or folder (or back) as a deletion plus an addition, every file of a
// folder found on one side only. Subtrees equal on both sides are not walked, and the search stops once
// more than `limit` paths are found. Nothing when an object cannot be read.
std::optional<std::vector<std::string>> changed_paths(git_repository* repo, const git_tree* old_tree,
                                                     const git_tree* new_tree, const std::optional<std::string>& prefix,
                                                     std::size_t limit);
// Scores from a prepared walk; `prefix` restricts the diffs to the base below the work tree.
RecencyScores compute_recency(git_revwalk* walk, std::size_t max_commits, git_repository* repo,
                              const std::optional<std::string>& prefix, const GitRecencyConfig& config);
// `RepositoryOps::recency` on a raw handle.
RecencyScores repository_recency(git_repository* repo, const GitRecencyConfig& config, const Path& base);

}  // namespace quarn_search::recency
