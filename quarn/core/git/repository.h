// The index's repository layer on libgit2: finding the repository of a base directory and the
// operations the index runs on it.
//
// Thread safety: `discover_repository` may run on any thread. A `RepositoryOps` object is used by one
// thread at a time (libgit2 handles are not shared between threads).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

namespace quarn_search {

using Path = std::filesystem::path;

// What `discover_repository` found.
struct RepositoryRecord {
  Path work_tree;
  Path git_dir;
  std::optional<Path> main_work_tree;             // only for a linked worktree
  std::optional<std::pair<Path, Path>> base_alias;  // (path as received, canonical) when they differ
};

// Operations on an open repository.
class RepositoryOps {
 public:
  virtual ~RepositoryOps() = default;
  // Whether git's ignore rules ignore `path`; any libgit2 error answers false.
  virtual bool is_ignored(const Path& path) const = 0;
};

// Initialises libgit2 with the process's options (once).
void init_libgit2_options();

namespace libgit2_status {

// The repository enclosing `path`, or nothing (no repository, a bare one, or a path outside its work tree).
std::optional<RepositoryRecord> discover_repository(const Path& path);

// Opens the repository whose git directory or work tree is `path`.
std::unique_ptr<RepositoryOps> open_repository(const Path& path);

}  // namespace libgit2_status

}  // namespace quarn_search
