// The index's repository layer on libgit2: finding the repository of a base directory and the
// operations the index runs on it.
//
// Thread safety: `discover_repository` may run on any thread. A `RepositoryOps` object is used by one
// thread at a time; the full status lists the work tree on threads of its own while the index is read
// (work_tree_scan.h) and reads parts of it on helper threads, each with a handle of its own. The handles of a `RepositoryCacheScope` belong to the thread that made the scope.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quarn/core/error/error.h"

namespace platform::fs {
class FileSystem;
}

namespace quarn_search {

using Path = std::filesystem::path;

// What `discover_repository` found.
struct RepositoryRecord {
  Path work_tree;
  Path git_dir;
  std::optional<Path> main_work_tree;             // only for a linked worktree
  std::optional<std::pair<Path, Path>> base_alias;  // (path as received, canonical) when they differ
};

// Git statuses of one refresh: all paths (relative to the work tree) concatenated, and per entry the end
// offset of its path in `paths` and its libgit2 status bits.
struct GitStatusList {
  std::string paths;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;  // (end offset, status bits)
  void push(std::string_view path, std::uint32_t status) {
    paths.append(path);
    entries.emplace_back(static_cast<std::uint32_t>(paths.size()), status);
  }
};

// The status bits kept from libgit2's `git_status_t` (index and work-tree changes, ignored, conflicted).
inline constexpr std::uint32_t kGitStatusMask = 0xDF9F;

// How a picker scores files by the recent commits that touched them.
struct GitRecencyConfig {
  bool enabled = false;
  std::size_t max_commits = 0;           // capped at 128
  std::size_t max_files_per_commit = 0;  // commits changing more files count nothing
};

// Per path relative to the base: how many of the recent commits touched it (saturating at 32,767).
using RecencyScores = std::unordered_map<std::string, std::uint16_t>;

// Operations on an open repository.
class RepositoryOps {
 public:
  virtual ~RepositoryOps() = default;
  // Whether git's ignore rules ignore `path`; any libgit2 error answers false.
  virtual bool is_ignored(const Path& path) const = 0;
  // Waits up to 500 ms while git's "index.lock" exists; then goes ahead (with a warning if it lingers).
  virtual void wait_for_write() const = 0;
  // Statuses of the given absolute paths (untracked and clean ones included, submodules excluded, paths
  // taken literally). `StripPrefix` when one lies outside the work tree; `Git` on a libgit2 failure.
  virtual std::expected<GitStatusList, Error> status_for_paths(std::span<const Path> paths) const = 0;
  // Statuses of the whole work tree (untracked files one by one, submodules excluded); clean files too
  // when `include_clean`. `within` (a folder relative to the work tree, taken literally) limits the walk
  // to that folder.
  virtual std::expected<GitStatusList, Error> status(bool include_clean,
                                                     const std::optional<std::string>& within = std::nullopt) const = 0;
  // Commit recency of the files below `base` (keys relative to `base`); empty on any failure.
  virtual RecencyScores recency(const GitRecencyConfig& config, const Path& base) const = 0;

  struct FullRefresh {
    std::expected<GitStatusList, Error> status;
    RecencyScores recency;
  };
  // `status(true, within)` and `recency(config, base)` together, the recency read on a second handle
  // while the status is read.
  virtual FullRefresh full_refresh(const std::optional<std::string>& within, const GitRecencyConfig& config,
                                   const Path& base) const = 0;
};

// While one lives on a thread, `open_repository` on that thread hands out again the repository it opened
// before for the same path (the two last ones are kept) as long as its git directory is still the same
// directory and its pack folder unchanged (a repack is followed by a fresh open, so deleted packs are not
// kept mapped), instead of opening it and reading its index anew: a refresh then reads the index again
// only when the file changed (another inode, size or modification time). A scope made while the thread
// has one changes nothing; the handles are freed when the outer scope ends and no object handed out from it
// is left.
class RepositoryCacheScope {
 public:
  RepositoryCacheScope();
  ~RepositoryCacheScope();
  RepositoryCacheScope(const RepositoryCacheScope&) = delete;
  RepositoryCacheScope& operator=(const RepositoryCacheScope&) = delete;

 private:
  bool owner_ = false;
};

// The `Git` error of libgit2's last failure on this thread, with `code`.
Error last_git_error(int code);

// Initialises libgit2 with the process's options (once).
void init_libgit2_options();

namespace libgit2_status {

// The repository enclosing `path`, or nothing (no repository, a bare one, a path outside its work tree, or
// a path whose canonical form cannot be had through `files`; null: the real file system).
std::optional<RepositoryRecord> discover_repository(const Path& path, platform::fs::FileSystem* files = nullptr);

// Opens the repository whose git directory or work tree is `path`. `files`: the checks of its index lock
// in `wait_for_write` (null: the real file system; it must outlive the object).
std::unique_ptr<RepositoryOps> open_repository(const Path& path, platform::fs::FileSystem* files = nullptr);

namespace testing {
// How many threads read a whole-tree status, in twice as many parts (0: one per CPU this thread may run on,
// at most 8), and from how many index entries on it is split at all (0: the default, 4,096).
void set_status_split(std::size_t parts, std::size_t min_entries);
// How many whole-tree statuses so far left out the HEAD-to-index comparison (the index held HEAD's tree).
std::size_t head_comparisons_left_out();
// How many whole-tree statuses so far took the clean entries from a scan of the work tree's stat data.
std::size_t scanned_statuses();
}  // namespace testing

}  // namespace libgit2_status

}  // namespace quarn_search
