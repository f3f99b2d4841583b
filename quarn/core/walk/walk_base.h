// The directory walk of an index: one base directory (or a subtree of it) into file records, directory
// paths, the walk's compiled ignore rules and the ignore files it depended on.
//
// Modes: repository (a repository was found for the base; hidden entries reported), standalone (no
// repository; hidden names and the heavy directories skipped) and git-disabled (no git ignore files;
// hidden entries reported).
//
// Thread safety: `walk_base` blocks its caller while the walker's workers run `on_walk_entry` in parallel;
// each worker writes only its own slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs/fs.h"
#include "quarn/core/error/error.h"
#include "quarn/core/index/items.h"
#include "quarn/core/walk/ignore_rules.h"

namespace quarn_search {

struct IgnoreOptions {
  std::vector<std::string> extra_ignore;  // gitignore-format lines
  bool disable_git = false;
  bool disable_ignore_files = false;
};

namespace walk {

using DirHook = std::function<void(const std::filesystem::path&)>;

struct WalkRequest {
  std::filesystem::path base;
  std::optional<std::filesystem::path> sub_root;
  bool has_repository = false;
  IgnoreOptions ignore;
  bool follow_symlinks = false;
  unsigned workers = 0;
  std::shared_ptr<std::atomic<uint64_t>> progress;
  std::shared_ptr<DirHook> dir_hook;
  std::shared_ptr<std::atomic<bool>> cancel;
  // The walker's listings, stats and reads, and the binary sniffs of its files (null: the real file system).
  platform::fs::FileSystem* file_system = nullptr;
};

struct FileRecord {
  FileItem item;
  std::string rel_path;
};

struct WalkOutput {
  std::vector<FileRecord> files;
  std::vector<std::string> dirs;  // relative, each ending in "/"
  std::optional<std::filesystem::path> rules_base;
  std::shared_ptr<const CompiledRuleSet> rules;
  bool standalone = false;
  std::vector<rules::IgnoreSource> sources;
};

// The heavy-directory rule lines "**/{}/" (when included) followed by the extra lines.
std::vector<std::string> recursive_dir_globs(bool include_heavy, const std::vector<std::string>& extra);

std::expected<WalkOutput, Error> walk_base(const WalkRequest& request);

// Appends `bytes` to a growable buffer.
inline void write_walk_path(std::string& buffer, std::string_view bytes) { buffer.append(bytes); }

}  // namespace walk

}  // namespace quarn_search
