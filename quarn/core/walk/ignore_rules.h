// The ignore state of one index: the ignore files a walk depended on (to notice when they change), the
// compiled rule sets of the walks (to answer for single paths the watcher reports) and the heavy-directory
// list.
//
// Thread safety: `IgnoreSources` is appended from all walker workers under its own lock. `WalkIgnoreRules`
// is immutable and shared; `IgnoreRules` is replaced copy-on-write, so readers see a consistent snapshot.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/core/git/repository.h"
#include "quarn/core/walk/native_walker.h"

namespace quarn_search {

namespace ignore {
inline constexpr std::array<std::string_view, 30> HEAVY_DIRECTORIES = {
    "node_modules", "__pycache__", "venv", ".venv", "target/debug", "target/release", "target/rust-analyzer",
    "target/criterion", "go/pkg/mod", ".cargo/registry", ".rustup/toolchains", ".gradle/caches",
    ".m2/repository", ".npm/_cacache", ".pub-cache", ".local/state", "Library/Application Support",
    "Library/Caches", "Library/Containers", "Library/Group Containers", "Library/pnpm", "Library/Metadata",
    "Library/Developer/CoreSimulator", "Library/Android", "Library/Logs", "Library/Daemon Containers",
    "Library/Trial", "Library/Preferences", "Library/Messages", "Library/IdentityServices",
};

// Whether the heavy-directory rules treat nothing in the subtree `rel_dir` differently between an index
// rooted at it and one rooted above it.
bool subtree_keeps_ignored_dirs(const std::filesystem::path& rel_dir);
}  // namespace ignore

namespace walk::rules {

struct WallTime {
  int64_t seconds = 0;
  uint32_t nanos = 0;
  static WallTime now();
  auto operator<=>(const WallTime&) const = default;
};

uint64_t content_hash(std::string_view bytes);

// One distinct ignore file of a finished walk.
struct IgnoreSourceState {
  bool stable = false;
  uint64_t hash = 0;
  WallTime walk_started, walk_finished;
};
struct IgnoreSource {
  std::filesystem::path path;
  std::optional<IgnoreSourceState> state;  // absent: a file the walk did not see (always "changed")
};

// The ignore files one walk read, collected while it runs.
class IgnoreSources {
 public:
  // `files`: the reads of the ignore files (null: the real file system).
  IgnoreSources(std::vector<std::string> names, WallTime walk_started, platform::fs::FileSystem* files = nullptr)
      : names_(std::move(names)), walk_started_(walk_started), file_system_(files) {}

  const std::vector<std::string>& names() const { return names_; }
  // Reads the file and records (path, hash of its bytes); an unreadable file records nothing.
  void read_ignore_file(std::filesystem::path path);
  // The directory hook: records each ignore file name in `dir`.
  void load_ignore_files(const std::filesystem::path& dir);
  // Records a file whose bytes the walker already read.
  void record(std::filesystem::path path, std::string_view bytes);
  // Sorts and dedupes the recorded files and checks each again.
  std::vector<IgnoreSource> finish();

 private:
  std::vector<std::string> names_;
  WallTime walk_started_;
  platform::fs::FileSystem* file_system_;
  std::mutex mu_;
  std::vector<std::pair<std::filesystem::path, uint64_t>> files_;
};

// Whether `path` may differ from what the walk used. Injectable clock-free: reads only the file (its bytes
// and its modification time, through `files`; null: the real file system). A file that cannot be read or
// stat-ed has changed.
bool ignore_file_changed(const std::optional<IgnoreSourceState>& state, const std::filesystem::path& path,
                         platform::fs::FileSystem* files = nullptr);

}  // namespace walk::rules

namespace walk {

// The compiled rule set of one walk and where it ran from.
struct WalkIgnoreRules {
  std::filesystem::path rules_base;
  std::shared_ptr<const CompiledRuleSet> rules;
  bool standalone = false;
};

// The index's current ignore state.
struct IgnoreRules {
  std::shared_ptr<const WalkIgnoreRules> root;
  std::map<std::string, std::shared_ptr<const WalkIgnoreRules>> subtrees;  // key: relative dir, no "/" at end
};

struct IgnoreCheckContext {
  std::filesystem::path base;
  std::shared_ptr<const IgnoreRules> rules;
  const RepositoryOps* repository = nullptr;
  std::filesystem::path repository_work_tree_recorded;  // as the caller recorded it
  std::filesystem::path repository_work_tree;           // the repository's own
  bool disable_git = false;
  bool heavy_dir_fallback = false;
};

bool is_path_ignored(const IgnoreCheckContext& ctx, const std::filesystem::path& path);

}  // namespace walk

}  // namespace quarn_search
