// Locating git state on disk: git directories, common directories and work trees, found from git's
// published on-disk layout without opening a repository.
//
// Every function here only reads the file system and never reports an error: a failure becomes "no
// result", a fallback value or a skipped entry. The reads go through a `platform::fs::FileSystem` (null:
// the real one; tests make calls fail). All are safe on any thread; `GitDirs` guards itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace platform::fs {
class FileSystem;
}

namespace quarn_search {

using Path = std::filesystem::path;

// Whether `dir` has the shape of a git directory: HEAD a regular file, and `objects` a directory or
// `commondir` a regular file (symbolic links followed). A stat that fails counts as a missing file.
bool is_git_dir(const Path& dir, platform::fs::FileSystem* files = nullptr);

// The three directories to watch non-recursively for a git directory's state files: the git directory,
// its `logs` directory and the `info` directory of its common directory.
std::vector<Path> git_state_watch_dirs(const Path& git_dir, platform::fs::FileSystem* files = nullptr);

// The directory a watch subscription names, relative to `base`; nothing when it lies outside (or when an
// absolute path outside `base` cannot be made canonical).
std::optional<Path> resolve_subscription_dir(const std::string& dir, const Path& base,
                                             platform::fs::FileSystem* files = nullptr);

namespace git_dirs {

// The git directory of the checkout `work_tree`: its `.git` directory unchanged, or the canonical
// target of a "gitdir:" `.git` file when that target has the shape of a git directory (`is_git_dir`:
// files in the tree never steer the watches elsewhere). A `.git` file that cannot be read whole (at most
// 64 KiB) gives nothing: a read that fails part-way is never taken for a shorter "gitdir:" line.
std::optional<Path> find_git_dir(const Path& work_tree, platform::fs::FileSystem* files = nullptr);

// The common directory of a git directory (named by its `commondir` file, followed only to a directory
// that `is_git_dir` accepts), or the git directory itself (also when `commondir` cannot be read whole).
Path read_common_dir(const Path& git_dir, platform::fs::FileSystem* files = nullptr);

// Where the trust check reads the process's identity, environment and file system; tests replace it.
struct TrustEnvironment {
  std::uint32_t euid = 0;
  std::function<std::optional<std::string>(const char*)> getenv;
  std::function<std::optional<Path>()> current_dir;
  platform::fs::FileSystem* files = nullptr;  // null: the real one
  static TrustEnvironment from_process();
};

// Whether git would trust the repository: owned by the user, or declared by "safe.directory". A path whose
// owner cannot be read counts as not owned; a config file that cannot be found is skipped; an entry that
// cannot be made canonical matches nothing; a work tree that cannot be made canonical is not trusted by
// any entry (not even "*").
bool is_safe_directory(const Path& work_tree, const std::optional<Path>& dot_git_file,
                       const Path& git_dir,
                       const TrustEnvironment& env = TrustEnvironment::from_process());

// Reads one single-quoted token as git writes them into GIT_CONFIG_PARAMETERS. Returns the token and
// advances `rest` past it; nothing when `rest` does not begin with a complete token.
std::optional<std::string> sq_dequote_step(std::string_view& rest);

}  // namespace git_dirs

namespace ref_watches {
enum class RefStorage { Files, Reftable };
// Reference storage of a repository from "extensions.refstorage" in its common directory's config.
RefStorage ref_storage(const Path& common_dir);
}  // namespace ref_watches

// Identity of a git directory, telling one deleted and created again from the registered one.
struct GitDirIdentity {
  int64_t device = 0;
  uint64_t inode = 0;
  std::optional<std::pair<int64_t, uint32_t>> birth_time;
  bool operator==(const GitDirIdentity&) const = default;
};

struct GitDir {
  Path work_tree;
  Path common_dir;
  std::optional<GitDirIdentity> identity;
};

// The git directories seen under one base, keyed by the git directory as `find_git_dir` returned it.
// Shared between threads; every call takes the registry's mutex and nothing else while holding it.
// `insert` reads the git directory's identity and `commondir` through `files` (null: the real file system;
// it must outlive the registry).
class GitDirs {
 public:
  explicit GitDirs(platform::fs::FileSystem* files = nullptr) : files_(files) {}

  // Adds or replaces the entry. False only when an equal key existed and both identities are present
  // and equal (a git directory whose identity cannot be read is always reported as changed).
  bool insert(const Path& git_dir, const Path& work_tree);
  std::optional<GitDir> find(const Path& git_dir) const;
  // Removes every entry whose git directory or work tree lies under `dir`; returns how many.
  size_t remove_under(const Path& dir);
  std::vector<std::pair<Path, GitDir>> entries() const;
  // The nearest registered git directory among the ancestors of `path` (not `path` itself), with its entry.
  std::optional<std::pair<Path, GitDir>> owner_of(const Path& path) const;
  size_t size() const;

 private:
  struct Key {
    std::string clean;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return std::hash<std::string>{}(k.clean); }
  };
  platform::fs::FileSystem* const files_;
  mutable std::mutex mu_;
  std::unordered_map<Key, std::pair<Path, GitDir>, KeyHash> map_;
};

// The base's repository as the watcher follows it.
struct RepoDirs {
  Path git_dir;
  Path work_tree;
  Path common_dir;
};

// What the scan learned of the base's repository, when libgit2 opened it.
struct KnownRepository {
  Path work_tree;
  Path git_dir;
};

// The base's repository for git-state watching, or nothing. `seed` (may be null) receives the base's
// own git directory when the repository is already known. The on-disk look-ups (not libgit2's own) go
// through `files` (null: the real file system).
std::optional<RepoDirs> discover_repo_dirs(const Path& base, bool git_disabled,
                                           const std::optional<KnownRepository>& known, GitDirs* seed,
                                           platform::fs::FileSystem* files = nullptr);

}  // namespace quarn_search
