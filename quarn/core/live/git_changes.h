// What one batch of events under git directories means for the index: which git statuses to refresh,
// which trees to walk again because their exclude rules changed, and which new git directories appeared.
//
// Contract
// - `scan_git_changes` only reads the file system, the picker's `GitDirs` registry and its ignore-file
//   stamps; it never runs git. With git disabled for the index it answers an empty record.
// - `state_file_changed` is set when a state file (`index`, `index.lock`, `HEAD`, `logs/HEAD`,
//   `MERGE_HEAD`, `CHERRY_PICK_HEAD`, `REVERT_HEAD`) of the index's own repository changed; that work tree
//   is then listed once in `status_work_trees`.
// - The reference, worktree and ref-watch fields come from the followed repositories of the running
//   watcher's ref-watch snapshot; without one they stay empty. Lock files (a name ending in ".lock") are
//   never reference changes. The `worktrees` directory of a followed repository appearing or vanishing
//   marks the ref watches stale as a single worktree does (the first `git worktree add` creates it).
// - `announce_unseen_git_state` tells the listeners about work trees whose git state may have changed
//   while nobody watched (a watcher (re)start, lost events under git directories): the checkouts under
//   the base that contain or lie inside a directory of interest (all of them without such a list), the
//   index's own work tree and the followed repositories. With a running watcher it also asks for their
//   ref watches again; the index's own work tree gets a full git status refresh.
// Thread-safety: runs on the index-writer thread (the announcement also on the watcher thread); takes only
// brief picker read locks and the registries' own mutexes, one at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn/core/git/ref_watches.h"
#include "quarn/core/git/repository.h"
#include "quarn/core/picker/shared_picker.h"
#include "quarn/core/walk/ignore_rules.h"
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

// The ref-watch snapshot of the picker's running watcher; nothing without one.
std::optional<ref_watches::RefWatchSnapshot> watch_snapshot(const SharedFilePicker& picker);

// Whether the watches already see `path` directly (ref-watch roots outside the base, or the index's own
// git directory); such a path is no nested checkout's state file.
bool watches_cover(const ref_watches::RefWatchSnapshot* refs, const std::string& base,
                   const std::optional<std::filesystem::path>& own_git_dir, const std::filesystem::path& path);

// `refs`: the running watcher's snapshot (null: none). `ignore`: the reconcile's ignore context, deciding
// which work trees under the base the index disregards (null: only missing, unheld directories are).
// `files`: its stats, the exclude files' checks and the git-directory reads (null: the real file system);
// a path whose stat fails is taken as missing.
GitChanges scan_git_changes(const SharedFilePicker& picker, const std::vector<quarn_debouncer::Event>& events,
                            const std::string& base, const RepositoryRecord* repository, bool disable_git,
                            const ref_watches::RefWatchSnapshot* refs = nullptr,
                            const walk::IgnoreCheckContext* ignore = nullptr,
                            platform::fs::FileSystem* files = nullptr);

// `interest`: nothing announces every checkout under the base. `worker`: asked for a full refresh when the
// index's own work tree is announced (may be null).
void announce_unseen_git_state(const SharedFilePicker& picker, bool skip, const std::string& base,
                               const RepositoryRecord* repository,
                               const std::optional<std::vector<std::filesystem::path>>& interest,
                               const std::shared_ptr<ScmStatusWorker>& worker);

}  // namespace quarn_search::git_changes
