// The two jobs that build a picker's index from scratch, queued by the index writer on the background pool.
//
// - The scan job (`background_scan_job`) walks the base, sorts files and directories into index order,
//   builds the path store and item buffers, applies frecency, marks racily clean files and sends one
//   complete `IndexSnapshot` (or the walk's error) to the writer as `WalkResult`. It holds no picker lock
//   and is not cancellable: the writer discards results it no longer wants.
// - The post-scan job (`post_scan_job`) builds the content index over the text files of the committed
//   snapshot and checks the other files for binary content through the installed `ContentIndexer`, then
//   always sends `ScanEnded`. Messages of one scan: WalkResult; PostScanResult (only with content
//   indexing and an indexer); ScanEnded.
// Both jobs return the writer's generation and scan id unchanged in their messages.
//
// The pure steps are exposed for tests: `build_items` (sort and merge, step order of the index),
// `mark_racy_files`, `history_root_for`, `partition_text_first`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarn/core/git/repository.h"
#include "quarn/core/picker/content_hooks.h"
#include "quarn/core/picker/file_picker.h"
#include "quarn/core/picker/picker_types.h"
#include "quarn/core/walk/walk_base.h"

namespace quarn_search {

class SharedPickerInner;

struct ScanJob {
  std::shared_ptr<SharedPickerInner> shared;  // its writer receives the result
  std::string trace_id;
  std::string base_path;
  std::optional<RepositoryRecord> repository;
  IgnoreOptions ignore;
  bool follow_symlinks = false;
  FrecencyHandle frecency;
  PickerMode mode = PickerMode::Editor;
  std::shared_ptr<std::atomic<std::uint64_t>> scanned_files;
  std::shared_ptr<walk::DirHook> dir_hook;  // only when the picker has a background watcher
  std::uint64_t generation = 0;
  std::uint64_t scan_id = 0;
};

struct PostScanJob {
  std::shared_ptr<SharedPickerInner> shared;
  std::string trace_id;
  std::shared_ptr<std::atomic<bool>> cancelled;
  bool warmup = false;
  bool content_indexing = false;
  std::unique_ptr<PostScanSnapshot> snapshot;
  KnownTextSet known_text;
  std::uint64_t generation = 0;
  std::uint64_t scan_id = 0;
};

// A file is a text file when it is not flagged binary and has 1 to 2 MiB.
inline constexpr std::uint64_t kMaxTextFileBytes = 2097152;
bool is_text_file(const FileItem& f);

namespace file_picker {

void background_scan_job(ScanJob job);

// The scan's result without the walk: items in index order, frozen main store, counters, history root.
// `reference_time` is the wall-clock time read before the walk (for the racy marks).
std::unique_ptr<IndexSnapshot> build_snapshot(walk::WalkOutput walk, std::optional<RepositoryRecord> repository,
                                              const std::filesystem::path& base,
                                              std::chrono::system_clock::time_point reference_time,
                                              ThreadPool* pool);

struct BuiltItems {
  std::vector<FileItem> files;
  std::vector<DirItem> dirs;
  ChunkedPathStore store;
};
// Sorts files by (directory part, name) and directories by path, then builds both item lists and the
// store in one merge pass. `pool` runs the two sorts at once (null: sequential).
BuiltItems build_items(std::vector<walk::FileRecord> files, std::vector<std::string> dirs, ThreadPool* pool);

// Marks files whose modification time plus the margin (50 ms, or 2 s for whole-second times) is after
// `reference_time` by setting `modified_nanos` to 4294967295.
void mark_racy_files(std::vector<FileItem>& files, std::chrono::system_clock::time_point reference_time);

// Text files first, others after, each group in its order; returns the number of text files.
std::size_t partition_text_first(std::vector<FileItem>& files);

// The history root of a base in a linked worktree (none without a main-checkout path, or when the base
// is not under the record's work tree).
std::optional<std::filesystem::path> history_root_for(const std::filesystem::path& base,
                                                      const std::optional<RepositoryRecord>& repository);

}  // namespace file_picker

namespace scan {

// Queues `post_scan_job` on the background pool without waiting.
void spawn_post_scan(PostScanJob job);
void post_scan_job(PostScanJob job);

}  // namespace scan

}  // namespace quarn_search
