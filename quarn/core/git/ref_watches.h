// Ref watches: the extra watch roots a watcher keeps on git directories outside its base, so that branch
// moves, HEAD changes and new worktrees of the repositories it follows are seen.
//
// Contract
// - A repository is followed only while a watch subscription's directory contains its work tree or lies
//   inside it: the base's repository, and the registered (`GitDirs`) checkouts under the base.
// - Per followed repository the roots are its common directory (non-recursive), `worktrees` (recursive) and
//   `refs` (recursive), or for reftable storage `reftable` of the common directory and of a separate git
//   directory (non-recursive). Roots under the base, the base repository's git and common directories and
//   registered git directories of checkouts under the base are covered by other watches and dropped.
// - `sync` never unwatches: a root once watched stays in `watched_roots` while the state lives. A root that
//   is not a directory is remembered as missing; when it appears, its owners are announced.
// - `snapshot` shares the two immutable lists; a holder keeps a consistent old copy without a lock.
// Thread-safety: every function takes the state's own mutex; the `GitDirs` registry is read before it is
// taken, never while it is held.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "quarn/core/git/git_dirs.h"

namespace quarn_search::ref_watches {

struct Followed {
  Path git_dir;
  Path work_tree;
  Path common_dir;
  bool reftable = false;
  bool operator==(const Followed&) const = default;
};

struct WatchedRoot {
  Path path;
  bool recursive = false;
  bool operator==(const WatchedRoot&) const = default;
};

struct Root {
  Path path;
  bool recursive = false;
  std::vector<Path> owners;  // work trees whose repositories need the root
};

// Git directory (cleaned text) -> work tree, from one `GitDirs` snapshot.
using GitDirLookup = std::unordered_map<std::string, Path>;
GitDirLookup lookup_of(const std::vector<std::pair<Path, GitDir>>& entries);

// The ref-watch state of one watcher.
class RefWatchState {
 public:
  // `files`: the existence checks of the roots (null: the real file system; it must outlive the state).
  RefWatchState(Path base, std::optional<RepoDirs> repository, platform::fs::FileSystem* files = nullptr)
      : base_(std::move(base)), repository_(std::move(repository)), files_(files) {}
  const Path& base() const { return base_; }
  const std::optional<RepoDirs>& repository() const { return repository_; }
  platform::fs::FileSystem* files() const { return files_; }

 private:
  friend struct Access;
  const Path base_;
  const std::optional<RepoDirs> repository_;
  platform::fs::FileSystem* const files_;
  mutable std::mutex mu_;
  std::vector<Path> missing_roots_;
  std::vector<std::pair<Path, RefStorage>> storage_kinds_;
  std::vector<Path> rewatch_paths_;
  std::shared_ptr<const std::vector<Followed>> followed_ = std::make_shared<std::vector<Followed>>();
  std::shared_ptr<const std::vector<WatchedRoot>> watched_roots_ = std::make_shared<std::vector<WatchedRoot>>();
};

struct RefWatchSnapshot {
  std::optional<Path> work_tree;  // the base repository's
  std::shared_ptr<const std::vector<Followed>> followed;
  std::shared_ptr<const std::vector<WatchedRoot>> watched_roots;
  bool inside = false;  // a followed common directory lies inside the base, outside any ".git"
};

struct SyncResult {
  std::vector<WatchedRoot> ops;  // roots to watch (again)
  std::vector<Path> announced;   // work trees whose git state may have changed unseen, sorted, unique
  std::size_t root_count = 0;    // watched plus missing
};

std::vector<Root> roots_for(const std::vector<Followed>& followed);
bool is_covered(const RefWatchState& state, const Path& root, const GitDirLookup& lookup);
// The roots to watch at watcher start; records them as watched.
std::vector<WatchedRoot> initial_roots(RefWatchState& state, const GitDirs* dirs);
// Brings the followed repositories and their roots in line with the subscription directories (absolute).
// Roots already watched are watched again when they lie under a requested rewatch path or under `focus`.
SyncResult sync(RefWatchState& state, const std::vector<Path>& subscription_dirs, const GitDirs* dirs,
                const std::optional<Path>& focus);
void request_rewatch(RefWatchState& state, const std::vector<Path>& paths);
// Forgets the reference storage read per common directory, so the next sync reads it again.
void forget_storage_kinds(RefWatchState& state);
// Nothing when nothing is followed or watched.
std::optional<RefWatchSnapshot> snapshot(const RefWatchState& state);

}  // namespace quarn_search::ref_watches
