// The native directory walker: a parallel walk of one directory tree that applies ignore files in
// gitignore format itself and reports each entry it keeps to a callback.
//
// Contract:
// - Never reports "." or ".."; never descends into a directory named ".git" while ".gitignore" reading is
//   on; silently skips an entry whose absolute path would exceed `kMaxPathBytes` and refuses a walk root
//   of that length or more.
// - In each directory, honours its ".gitignore" and ".ignore" files (each switchable), deeper files
//   overriding shallower ones, later lines overriding earlier ones, "!" re-including. Below them in
//   precedence: the git context (the enclosing repository's ignore files above the walk root, its
//   info/exclude and the user's global excludes file), and lowest, the rule text given for the walk root.
// - Runs `worker_count()` workers; the callback is called concurrently, told which worker reports each
//   entry; a Skip verdict keeps a directory from being entered, Abort stops the walk.
// - With `follow_symlinks`, links to directories are entered unless that would loop (the target is one of
//   the directories above, by device and inode).
// - After a successful walk it returns its compiled rule set, which answers for single paths later.
// - A directory below the root that cannot be opened or listed (no permission, vanished meanwhile) is
//   skipped with what is below it; an unreadable ignore file counts as absent; an entry whose stat fails
//   is reported without size and times. Only the root's failure fails the walk.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/fs/fs.h"
#include "quarn/core/ignore/gitignore.h"

namespace quarn_search::walk {

inline constexpr size_t kMaxPathBytes = 1023;

enum class EntryKind : uint8_t { File, Directory, Symlink, Other };

struct NativeEntry {
  std::string_view path;  // absolute
  uint32_t rel_start;     // where the path relative to the walk root begins
  uint32_t name_start;    // where the entry's name begins
  EntryKind kind;
  uint32_t worker;
  bool has_size = false, has_mtime = false, has_ctime = false, has_inode = false;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  uint64_t inode = 0;
};

enum class Verdict : uint8_t { Continue, Skip, Abort };

struct NativeWalkSettings {
  bool skip_hidden = false;
  bool follow_symlinks = false;
  bool git_context = false;
  bool read_gitignore = true;  // also git's exclude files and the ".git" skip
  bool read_dot_ignore = true;
  unsigned workers = 0;        // 0: one per online processor
  std::string rule_text;       // gitignore-format rules applied at the walk root
  // Told of every ignore file the walk reads in the tree (absolute path, content); any thread.
  std::function<void(std::string_view path, std::string_view content)> on_ignore_file;
  // Listing, stat and ignore-file reads go through it; null: the real file system.
  platform::fs::FileSystem* file_system = nullptr;
};

enum class WalkFailureKind : uint8_t { NoSpace, Aborted, ReadFailed, PermissionDenied, NameTooLong };
std::string_view failure_name(WalkFailureKind kind);

// One layer of rules (one ignore file, or the root's rule text) and the layers below it in precedence.
struct RuleLayer {
  std::shared_ptr<const RuleLayer> parent;
  ignore::IgnoreFile file;
  std::string prefix;  // prepended to a root-relative path (layers from above the walk root)
  size_t strip = 0;    // bytes dropped from a root-relative path (layers from below the walk root)
};

// Whether the chain of layers ignores `rel_path` (relative to the walk root).
bool layers_ignore(const RuleLayer* top, std::string_view rel_path, bool is_dir);

// The rules a finished walk applied, by directory.
class CompiledRuleSet {
 public:
  // Whether `rel_path` (relative to the walk root) or one of its parent directories is ignored;
  // `is_dir` tells whether the path itself names a directory (directory-only rules need it).
  bool matches(std::string_view rel_path, bool is_dir = false) const;

  std::shared_ptr<const RuleLayer> root_layers;
  std::unordered_map<std::string, std::shared_ptr<const RuleLayer>> dir_layers;  // key: "a/b", root ""
};

unsigned worker_count(const NativeWalkSettings& settings);

using EntryCallback = Verdict (*)(void* context, const NativeEntry& entry);

std::expected<std::shared_ptr<const CompiledRuleSet>, WalkFailureKind> native_walk(
    const std::string& root, const NativeWalkSettings& settings, EntryCallback callback, void* context);

// Convenience for any callable `Verdict(const NativeEntry&)`.
template <typename F>
std::expected<std::shared_ptr<const CompiledRuleSet>, WalkFailureKind> native_walk(
    const std::string& root, const NativeWalkSettings& settings, F& fn) {
  return native_walk(
      root, settings, [](void* c, const NativeEntry& e) { return (*static_cast<F*>(c))(e); }, &fn);
}

}  // namespace quarn_search::walk
