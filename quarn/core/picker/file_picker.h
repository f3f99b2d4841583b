// FilePicker: the in-memory index of one base directory, as installed in a shared picker slot.
//
// A picker is built by `new_with_shared_state_and_ignore_options`, which validates the base, hands the
// empty picker to the index writer of the shared state and waits until the writer has installed it. From
// then on the picker is reached only through the slot (`SharedFilePicker::read` for readers); every change
// (snapshot swaps after scans, appended directories, deletions, git statuses, content indexes) is made on
// the writer thread under the slot's write lock. Members marked "exclusive" need that write lock.
//
// `IndexSnapshot` is the `FileSync` of a picker together with what its scan learned about the base (the
// repository, the history root, the ignore state) and the content index: a scan builds one whole and the
// writer swaps it in whole.
//
// Thread-safety: const members may be called by any number of readers holding the read lock; per-item
// atomics (flags, published lengths) let readers run while the writer appends.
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
#include "quarn/core/git/repository.h"
#include "quarn/core/index/file_sync.h"
#include "quarn/core/picker/background_handles.h"
#include "quarn/core/picker/content_hooks.h"
#include "quarn/core/picker/listeners.h"
#include "quarn/core/picker/picker_types.h"
#include "quarn/core/picker/writer/background_status.h"
#include "quarn/core/walk/ignore_rules.h"
#include "quarn/core/walk/walk_base.h"

namespace quarn_query_parser {
struct QuarnQuery;
struct Constraint;
}

namespace quarn_search {

class SharedFilePicker;
struct FuzzySearchOptions;
struct FileSearchResult;
struct DirSearchResult;
struct MixedSearchResult;
struct GrepSearchOptions;
struct GrepResult;
namespace dbs {
class QueryTracker;
}

struct IndexSnapshot : FileSync {
  std::optional<RepositoryRecord> repository;
  std::optional<std::filesystem::path> history_root;
  std::shared_ptr<const ContentIndex> bigram;
  std::shared_ptr<ContentOverlay> overlay;
  std::shared_ptr<const walk::IgnoreRules> ignore_rules = std::make_shared<walk::IgnoreRules>();
  std::unordered_map<std::string, walk::rules::IgnoreSource> ignore_sources;
  // Set by scans: the writer may replace the content-cache budget by the tier of the live file count.
  bool automatic_budget = false;
};

class FilePicker {
 public:
  // Builds a picker for `options.base_path` and has the index writer of `shared` install it (replacing and
  // cancelling the picker installed there). Blocks until the writer answers; must not run on the writer
  // thread. Errors: `WalkFailed` ("extra ignore rules cannot contain NUL bytes"), `InvalidPath` (the path as
  // given), the base-path validation's error (e.g. `FilesystemRoot`), `WriterStart`.
  static std::expected<void, Error> new_with_shared_state_and_ignore_options(const SharedFilePicker& shared,
                                                                             FrecencyHandle frecency,
                                                                             FilePickerOptions options,
                                                                             IgnoreOptions ignore);
  // The checks and assembly of the above without the hand-over: the picker that would be sent. `files`:
  // the base's stat and canonical form (null: the real file system).
  static std::expected<std::unique_ptr<FilePicker>, Error> build(const SharedFilePicker& shared,
                                                                 FrecencyHandle frecency, FilePickerOptions options,
                                                                 IgnoreOptions ignore,
                                                                 platform::fs::FileSystem* files = nullptr);

  // Raises the cancel flag and tells the git status worker to shut down before releasing the rest.
  ~FilePicker();
  FilePicker(const FilePicker&) = delete;
  FilePicker& operator=(const FilePicker&) = delete;

  // --- read access ---
  const std::string& base_path() const { return base_path_; }
  const IndexSnapshot& sync() const { return *sync_; }
  const ScanSignals& signals() const { return signals_; }
  std::uint64_t generation() const { return signals_.generation; }
  bool is_cancelled() const { return signals_.is_cancelled(); }
  const FrecencyHandle& frecency() const { return frecency_; }
  const std::shared_ptr<ContentCacheBudget>& cache_budget() const { return cache_budget_; }
  const std::shared_ptr<IndexListeners>& listeners() const { return listeners_; }
  const IgnoreOptions& ignore_options() const { return ignore_; }
  PickerMode mode() const { return options_.mode; }
  const FilePickerOptions& options() const { return options_; }
  bool explicit_cache_budget() const { return options_.cache_budget.has_value(); }
  bool monitor_stopped() const { return monitor_stopped_; }
  bool has_background_watcher() const { return background_watcher_ != nullptr; }
  BackgroundWatcher* background_watcher() const { return background_watcher_.get(); }
  const std::string& trace_id() const { return trace_id_; }
  BackgroundStatus background_status() const {
    return {signals_.watcher_status, signals_.cancelled, options_.watch};
  }

  // The path relative to the base followed by "/" ("" for the base itself); none outside the base or when
  // the relative part is not valid UTF-8.
  std::optional<std::string> dir_prefix(std::string_view path) const;
  // Whether `path` is the base or a directory of the index that is not marked deleted.
  bool has_dir(std::string_view path) const;

  // --- searches (read access; picker_search.h has the options, results and contract) ---
  FileSearchResult fuzzy_search(const quarn_query_parser::QuarnQuery& query, const dbs::QueryTracker* tracker,
                                const FuzzySearchOptions& options) const;
  DirSearchResult fuzzy_search_directories(const quarn_query_parser::QuarnQuery& query,
                                           const FuzzySearchOptions& options) const;
  MixedSearchResult fuzzy_search_mixed(const quarn_query_parser::QuarnQuery& query, const dbs::QueryTracker* tracker,
                                       const FuzzySearchOptions& options) const;
  FileSearchResult glob(std::string_view pattern, const FuzzySearchOptions& options) const;
  std::size_t live_file_count_in(std::string_view scope) const;
  // Content search (defined with the grep driver, quarn/core/grep/driver; link quarn_search_grep_driver).
  GrepResult grep(const quarn_query_parser::QuarnQuery& query, const GrepSearchOptions& options) const;
  GrepResult multi_grep(std::span<const std::string> patterns, std::span<const quarn_query_parser::Constraint> constraints,
                        const GrepSearchOptions& options) const;

  // --- exclusive access (the writer, under the slot's write lock) ---
  IndexSnapshot& sync_mut() { return *sync_; }
  // Marks a file deleted in place (once): releases its content mapping and git status, tells the overlay.
  void tombstone_file(std::size_t position);
  void set_bigram_index(std::unique_ptr<ContentIndex> index);
  void stop_background_monitor();
  // Swaps in a scan's snapshot; returns the previous one.
  std::unique_ptr<IndexSnapshot> commit_scan(std::unique_ptr<IndexSnapshot> next);
  std::unique_ptr<BackgroundWatcher> take_background_watcher() { return std::move(background_watcher_); }
  void set_background_watcher(std::unique_ptr<BackgroundWatcher> w) { background_watcher_ = std::move(w); }
  // Applies a batch of git statuses (paths relative to the work tree) to the files under the base and
  // refreshes their frecency. Returns the number of entries; `StripPrefix` when the base lies outside the
  // work tree. A picker without repository returns 0.
  std::expected<std::size_t, Error> apply_git_statuses(const GitStatusList& statuses, FrecencySlot* frecency);
  // Sets every file's git recency score to 0, then to its score for the paths (relative to the base) in
  // `scores`; returns the number of files scored (defined with the git refreshes, git_refresh.cpp).
  std::size_t apply_git_recency(const RecencyScores& scores);
  // The git status worker (created with the picker).
  const std::shared_ptr<ScmStatusWorker>& git_worker() const { return git_worker_; }

  // --- read access, for the writer ---
  // The post-scan view of the current snapshot; null when one is held already (logged).
  std::unique_ptr<PostScanSnapshot> acquire_post_scan_snapshot() const;

 private:
  FilePicker() = default;

  std::string base_path_;
  std::unique_ptr<IndexSnapshot> sync_ = std::make_unique<IndexSnapshot>();
  std::shared_ptr<IndexListeners> listeners_;
  ScanSignals signals_;
  std::unique_ptr<BackgroundWatcher> background_watcher_;
  FrecencyHandle frecency_;
  std::shared_ptr<ScmStatusWorker> git_worker_;
  std::shared_ptr<ContentCacheBudget> cache_budget_;
  std::shared_ptr<std::atomic<std::uint64_t>> watch_failures_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  IgnoreOptions ignore_;
  std::string trace_id_;
  FilePickerOptions options_;
  bool monitor_stopped_ = false;
};

namespace file_picker {

// The trace id of a new picker: (pid * 0x9E3779B97F4A7C15) ^ now_ns ^ (counter << 32), lower-case hex.
std::string make_trace_id();

// Bit set over the scanned files of `next`: files equal (path, size, modification time, not deleted, not
// binary, not racy) to a file of `previous`.
KnownTextSet unchanged_files(const IndexSnapshot& previous, const IndexSnapshot& next);

}  // namespace file_picker

}  // namespace quarn_search
