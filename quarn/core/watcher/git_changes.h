// What one batch of events under git directories means for the index: which git statuses to refresh,
// which trees to walk again because their exclude rules changed, and which new git directories appeared.
//
// Contract
// - `scan_git_changes` only reads the file system, the picker's `GitDirs` registry and its ignore-file
//   stamps; it never runs git. With git disabled for the index it answers an empty record.
// - `state_file_changed` is set when a state file (`index`, `index.lock`, `HEAD`, `logs/HEAD`,
//   `MERGE_HEAD`, `CHERRY_PICK_HEAD`, `REVERT_HEAD`) of the index's own repository changed; that work tree
//   is then listed once in `status_work_trees`.
// - The reference, worktree and ref-watch fields are filled from the ref-watch state of the running watcher;
//   without one they stay empty.
// Thread-safety: runs on the index-writer thread; takes only brief picker read locks.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn/core/git/repository.h"
#include "quarn/core/picker/shared_picker.h"
#include "quarn/debouncer/event.h"

namespace quarn_search::git_changes {

struct GitStateChange {
  enum class Kind { NewCheckout, LogsAppeared, InfoAppeared };
  Kind kind;
  std::filesystem::path path;
  bool operator==(const GitStateChange&) const = default;
};

struct GitChanges {
  std::vector<std::filesystem::path> walk_roots;
  std::vector<GitStateChange> state_changes;
  std::vector<std::filesystem::path> worktree_admin_paths;
  std::set<std::filesystem::path> status_work_trees;
  std::set<std::filesystem::path> ref_work_trees;
  std::set<std::pair<std::filesystem::path, std::filesystem::path>> linked_ref_pairs;
  bool ref_watches_stale = false;
  bool git_dirs_changed = false;
  bool state_file_changed = false;
};

// Whether `rel` (relative to a git directory) names one of git's state files.
bool is_git_state_file(std::optional<std::string_view> rel);

GitChanges scan_git_changes(const SharedFilePicker& picker, const std::vector<quarn_debouncer::Event>& events,
                            const std::string& base, const RepositoryRecord* repository, bool disable_git);

}  // namespace quarn_search::git_changes
