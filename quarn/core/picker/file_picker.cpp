/*
 * Builds pickers, hands them to the index writer and carries out the changes that the writer later
 * makes to the installed one. Construction runs in a fixed order: the options are checked, the
 * base is made absolute and validated, the picker is assembled, and a command carries it to the
 * writer thread while the caller waits for the answer. After that the state lives in one snapshot,
 * which a finished scan replaces whole and which tombstones and git statuses edit in place. The
 * cancel flag, the listeners and the cache budget sit behind shared pointers, so a change to them
 * reaches whoever else holds them.
 */
#include "quarn/core/picker/file_picker.h"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "common/path/home.h"
#include "common/path/path.h"
#include "common/utf8/utf8.h"
#include "platform/fs/file_type.h"
#include "platform/fs/fs.h"
#include "platform/process/this_process.h"
#include "quarn/core/crash/panic.h"
#include "quarn/core/dbs/frecency_values.h"
#include "quarn/core/index/path_utils.h"
#include "quarn/core/index/split_relative.h"
#include "quarn/core/log/logger.h"
#include "quarn/core/picker/shared_picker.h"
#include "quarn/core/picker/writer/index_loop.h"

namespace quarn_search {

namespace {

constexpr std::string_view kTarget = "quarn_search::file_picker";
namespace fs = std::filesystem;

// The base as the index keeps it: absolute (joined to the working directory), lexically normalised, then
// canonical when it can be resolved, so that later component-wise comparisons with canonical paths
// (repository discovery, watcher paths) agree with it.
std::string absolute_base(const std::string& given, platform::fs::FileSystem* files) {
  std::string path = given;
  if (path.empty() || path[0] != '/') {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    // The join is purely lexical: "../x" given in /a/b becomes /a/x. When the working directory
    // cannot be read, the path goes on as given.
    if (!ec) path = common::path::clean(cwd.string() + "/" + path);
  }
  if (auto real = platform::fs::or_system(files).canonical(path.c_str())) path = std::move(*real);
  return path;
}

}  // namespace

namespace file_picker {

std::string make_trace_id() {
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t pid = static_cast<std::uint64_t>(platform::process::current_id());
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 counts as 0, since casting a negative duration to unsigned would give
  // a huge number.
  const std::uint64_t now_ns =
      since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  // The counter separates ids made in the same nanosecond by one process: shifted by 32 it changes
  // the upper half, so calls 0 and 1 differ in bit 32. Relaxed order is enough because only the
  // uniqueness of the number matters.
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  return fmt::format("{:x}", (pid * 0x9E3779B97F4A7C15ull) ^ now_ns ^ (n << 32));
}

KnownTextSet unchanged_files(const IndexSnapshot& previous, const IndexSnapshot& next) {
  if (previous.sorted_file_count == 0) return {};
  const std::size_t scanned = std::min(next.sorted_file_count, next.files->len());
  // One bit per scanned file, rounded up to whole 64-bit words: 130 files need (130 + 63) / 64 = 3
  // words. All bits start clear, so a file skipped below counts as changed.
  KnownTextSet set((scanned + 63) / 64, 0);
  const std::size_t dir_count = std::min(next.base_dir_count, next.dirs->len());
  // Maps each directory position in the new snapshot to its position in the previous one.
  // Resolving directories once up front leaves only a name lookup within a known directory for
  // each file.
  std::vector<std::optional<std::uint32_t>> dir_map(dir_count);
  std::array<char, kMaxPathBytes> buf;
  for (std::size_t d = 0; d < dir_count; ++d) {
    const auto path = simd_path::rebuild(next.dirs->get(d).path, next.main_view(), buf);
    if (const DirSearch hit = previous.find_base_dir_index(path); hit.found) {
      dir_map[d] = static_cast<std::uint32_t>(hit.position);
    }
  }
  std::string name;
  for (std::size_t i = 0; i < scanned; ++i) {
    const FileItem& f = next.files->get(i);
    // A directory without a counterpart in the previous snapshot cannot hold unchanged files, so
    // its files keep a clear bit.
    if (f.parent_dir >= dir_count || !dir_map[f.parent_dir]) continue;
    // A time too close to the scan cannot vouch for the content.
    if (f.modified_nanos == UINT32_MAX) continue;
    ChunkedPathStore::write_range(f.path, next.main_view(), name);
    const auto old = previous.find_base_file_index(*dir_map[f.parent_dir], name);
    if (!old) continue;
    const FileItem& p = previous.files->get(*old);
    if (p.is_deleted() || p.is_binary()) continue;
    if (p.size != f.size || p.modified != f.modified || p.modified_nanos != f.modified_nanos) continue;
    // File 70 lands in word 1, bit 6. The constant is 64 bits wide because shifts reach 63.
    set[i / 64] |= std::uint64_t{1} << (i % 64);
  }
  return set;
}

}  // namespace file_picker

std::expected<std::unique_ptr<FilePicker>, Error> FilePicker::build(const SharedFilePicker& shared,
                                                                    FrecencyHandle frecency,
                                                                    FilePickerOptions options, IgnoreOptions ignore,
                                                                    platform::fs::FileSystem* files) {
  for (const auto& line : ignore.extra_ignore) {
    if (line.find('\0') != std::string::npos) {
      return std::unexpected(Error::WalkFailed{"extra ignore rules cannot contain NUL bytes"});
    }
  }
  // Existence is tested on the path as given, before it is made absolute, so that the error
  // returns the caller's own spelling.
  if (!platform::fs::file_type(platform::fs::or_system(files), options.base_path.c_str())) {
    QLOG_ERROR(kTarget, fmt::format("Base path does not exist: {}", common::utf8::to_lossy(options.base_path)));
    return std::unexpected(Error::InvalidPath{options.base_path});
  }
  std::string base = absolute_base(options.base_path, files);
  // Validation sees the resolved base, so a symbolic link that leads to / is judged as / and not
  // by the link's name.
  if (auto valid = path_utils::validate_base_path(base, options.enable_root_scan, options.enable_home_scan,
                                                  common::path::home_directory(), files);
      !valid) {
    QLOG_ERROR(kTarget, fmt::format("Refusing to index {}: {}", common::utf8::to_lossy(base), valid.error().display()));
    return std::unexpected(valid.error());
  }

  std::unique_ptr<FilePicker> p(new FilePicker);
  // The options take a copy before the string is moved into the picker, so both hold the same
  // absolute base.
  options.base_path = base;
  p->base_path_ = std::move(base);
  p->trace_id_ = file_picker::make_trace_id();
  p->cache_budget_ = std::make_shared<ContentCacheBudget>(options.cache_budget.value_or(ContentCacheLimits{}));
  p->signals_ = ScanSignals::make();
  p->listeners_ = shared.inner()->index_listeners;
  p->git_worker_ = GitStatusWorker::make(shared.inner()->git_stop);
  p->frecency_ = std::move(frecency);
  p->ignore_ = std::move(ignore);
  // This move has to stay last, because the cache budget above is still read from the local
  // options.
  p->options_ = std::move(options);
  {
    log::Span span(log::Level::Info, "quarn.trace", {{"trace_id", p->trace_id_}, {"label", "picker"}});
    QLOG_INFO(kTarget, fmt::format("Spawning background threads: base_path={}, warmup={}, content_indexing={}, mode={}",
                                   common::utf8::to_lossy(p->base_path_), p->options_.warmup, p->options_.content_indexing,
                                   display(p->options_.mode)));
  }
  return p;
}

std::expected<void, Error> FilePicker::new_with_shared_state_and_ignore_options(const SharedFilePicker& shared,
                                                                                FrecencyHandle frecency,
                                                                                FilePickerOptions options,
                                                                                IgnoreOptions ignore) {
  // The writer would wait for itself.
  if (index_loop::on_writer_thread()) panic("a picker must not be constructed on its index writer thread");
  auto built = build(shared, std::move(frecency), std::move(options), std::move(ignore));
  if (!built) return std::unexpected(built.error());
  std::unique_ptr<FilePicker> picker = std::move(*built);
  const auto& inner = shared.inner();

  // From here on shared state is touched. Every check on the options has passed by now, so a
  // rejected base leaves the installed picker running.
  inner->watch_registry->rebase(picker->base_path_);
  {
    auto guard = inner->picker.read();
    // A read lock is enough to cancel the installed picker, as the flag is an atomic behind a
    // pointer.
    if (guard) guard->signals().cancelled->store(true, std::memory_order_release);
  }

  ScanConfig config;
  config.ignore = picker->ignore_;
  config.warmup = picker->options_.warmup;
  config.content_indexing = picker->options_.content_indexing;
  config.watch = picker->options_.watch;
  config.follow_symlinks = picker->options_.follow_symlinks;
  config.enable_root_scan = picker->options_.enable_root_scan;
  config.enable_home_scan = picker->options_.enable_home_scan;
  config.start_watcher = true;
  const PickerMode mode = picker->options_.mode;
  // The mode and this handle are taken out first, because the command below moves the picker away
  // before its later fields are filled.
  FrecencyHandle fr = picker->frecency_;

  auto [ack, ack_rx] = picker::writer::oneshot<bool>();
  picker::writer::NewPicker cmd{std::move(picker), std::move(ack), std::move(fr), mode, std::move(config)};
  if (!IndexWriter::send(inner, IndexCommand(std::move(cmd)))) return std::unexpected(Error::WriterStart{});
  // Listeners hear of the new picker only once the writer has answered. A failed send and a failed
  // wait both come back as the same error.
  if (!ack_rx.wait()) return std::unexpected(Error::WriterStart{});
  inner->index_listeners->notify();
  return {};
}

// The watcher may be null here, since it can be taken or stopped earlier. Stop requests go out in
// the body, before the members are destroyed.
FilePicker::~FilePicker() {
  if (signals_.cancelled) signals_.cancelled->store(true, std::memory_order_release);
  if (git_worker_) git_worker_->signal_shutdown();
  if (background_watcher_) background_watcher_->stop();
}

std::optional<std::string> FilePicker::dir_prefix(std::string_view path) const {
  auto rel = common::path::relative_to(path, base_path_);
  if (!rel || !common::utf8::is_valid(*rel)) return std::nullopt;
  if (rel->empty()) return std::string();
  rel->push_back('/');
  return rel;
}

bool FilePicker::has_dir(std::string_view path) const {
  const auto prefix = dir_prefix(path);
  if (!prefix) return false;
  if (prefix->empty()) return true;
  const auto pos = sync_->find_dir(*prefix);
  // The lookup key is the prefix with its trailing slash, such as "src/a/" for /w/src/a under base
  // /w.
  return pos && *pos < sync_->dirs->len() && !sync_->dirs->get(*pos).is_deleted();
}

// The entry keeps its position, so positions held elsewhere still name the same files. The early
// return makes a second call harmless: the live count and the budget drop once per file.
void FilePicker::tombstone_file(std::size_t position) {
  FileItem& f = sync_->files->get_mut(position);
  if (f.is_deleted()) return;
  f.flags.fetch_or(file_flags::kDeleted, std::memory_order_acq_rel);
  // The budget is reduced only if a mapping was really released; otherwise the counters would lose
  // bytes that were never added.
  if (f.release_content_mapping()) {
    cache_budget_->cached_files.fetch_sub(1, std::memory_order_acq_rel);
    cache_budget_->cached_bytes.fetch_sub(f.size, std::memory_order_acq_rel);
  }
  f.git_status.reset();
  if (position < sync_->sorted_file_count && sync_->overlay) sync_->overlay->forget_file(position);
  --sync_->live_file_count;
}

void FilePicker::set_bigram_index(std::unique_ptr<ContentIndex> index) {
  sync_->bigram = std::move(index);
  // An overlay that already exists is kept, together with what it has recorded. A new one is made
  // only when there is none.
  if (!sync_->overlay) {
    if (auto indexer = content_indexer()) sync_->overlay = indexer->new_overlay(sync_->base_file_count);
  }
}

void FilePicker::stop_background_monitor() {
  monitor_stopped_ = true;
  // The watcher leaves the member before it is stopped, so the picker no longer reports having one
  // while it shuts down.
  if (auto w = std::move(background_watcher_)) w->stop();
  if (options_.watch) {
    signals_.watcher_status->store(static_cast<std::uint8_t>(WatcherStatus::Stopped), std::memory_order_release);
  }
  signals_.watcher_ready->store(false, std::memory_order_release);
}

std::unique_ptr<IndexSnapshot> FilePicker::commit_scan(std::unique_ptr<IndexSnapshot> next) {
  if (options_.content_indexing) {
    // The overlay is attached before the swap, so the snapshot is complete when it becomes
    // current.
    if (auto indexer = content_indexer()) next->overlay = indexer->new_overlay(next->files->len());
  }
  // After the swap, next holds the replaced snapshot, and returning it lets the caller choose when
  // it is freed.
  std::swap(sync_, next);
  cache_budget_->cached_files.store(0, std::memory_order_release);
  cache_budget_->cached_bytes.store(0, std::memory_order_release);
  listeners_->notify();
  // A budget set in the options wins over the tier. This must follow the swap, because the tier
  // comes from the new snapshot's live count.
  if (sync_->automatic_budget && !explicit_cache_budget()) {
    cache_budget_ = std::make_shared<ContentCacheBudget>(tiered_cache_limits(sync_->live_file_count));
  }
  return next;
}

std::unique_ptr<PostScanSnapshot> FilePicker::acquire_post_scan_snapshot() const {
  auto s = PostScanSnapshot::acquire(signals_.post_scan_snapshot, base_path_, sync_->files, cache_budget_,
                                     sync_->path_store, sync_->sorted_file_count, sync_->base_file_count);
  if (!s) QLOG_ERROR(kTarget, "Can not acquire post scan unsafe snapshot, someone already acquired it");
  return s;
}

std::expected<std::size_t, Error> FilePicker::apply_git_statuses(const GitStatusList& statuses,
                                                                  FrecencySlot* frecency) {
  IndexSnapshot& s = *sync_;
  if (!s.repository) return 0;
  std::string base = base_path_;
  if (s.repository->base_alias) {
    const auto& [from, to] = *s.repository->base_alias;
    // With an alias from /link to /real, the base /link/app becomes /real/app, which can then be
    // compared with the work tree.
    if (auto rest = common::path::relative_to(base, from.native())) base = rest->empty() ? to.native() : (to / *rest).native();
  }
  const auto prefix = common::path::relative_to(base, s.repository->work_tree.native());
  if (!prefix) return std::unexpected(Error::StripPrefix{});

  // Declared before the reader so that it is destroyed after it: the tracker stays locked for as
  // long as the reader exists.
  std::shared_lock<std::shared_mutex> lock;
  std::optional<dbs::FrecencyReader> reader;
  if (frecency) {
    lock = std::shared_lock(frecency->mu);
    if (frecency->tracker) reader.emplace(frecency->tracker->reader());
  }
  std::optional<std::string_view> history;
  if (s.history_root) history = s.history_root->native();

  // All paths lie end to end in one string and each entry stores where its path ends. For
  // "a.cb/c.c" with ends 3 and 8 the slices are "a.c" and "b/c.c". The start must advance before
  // any continue, or the next slice would be wrong.
  std::string_view all = statuses.paths;
  std::uint32_t start = 0;
  std::string last_dir = "\x01";  // never a directory part
  std::optional<std::size_t> last_dir_pos;
  for (const auto& [end, bits] : statuses.entries) {
    std::string_view path = all.substr(start, end - start);
    start = end;
    if (!prefix->empty()) {
      const auto below = common::path::strip_dir_prefix(path, *prefix);
      // With prefix "sub", "sub/x.c" becomes "x.c", while paths outside it and the entry for "sub"
      // itself are skipped.
      if (!below || path.size() == prefix->size()) continue;
      path = *below;
    }
    const std::string rel = common::utf8::to_lossy(path);
    const auto [dir, name] = index::split_relative(rel);
    // Neighbouring entries from one directory share a single lookup. The order of entries affects
    // only speed, and a directory that was not found is remembered too.
    if (dir != last_dir) {
      last_dir = dir;
      const DirSearch d = s.find_base_dir_index(dir);
      last_dir_pos = d.found ? std::optional<std::size_t>(d.position) : std::nullopt;
    }
    std::optional<std::size_t> pos;
    if (last_dir_pos) pos = s.find_base_file_index(static_cast<std::uint32_t>(*last_dir_pos), name);
    // The slower lookup by full path catches files that the directory and name search does not
    // find.
    if (!pos) pos = s.find_file_by_relative_path(rel);
    if (!pos) continue;
    FileItem& f = s.files->get_mut(*pos);
    f.git_status = bits;
    if (reader) {
      dbs::update_frecency_scores(f, *reader, dbs::PathStores{s.main_view(), s.overflow_view()}, base_path_, history,
                                  options_.mode);
      if (f.parent_dir < s.dirs->len()) s.dirs->get_mut(f.parent_dir).raise_max_access_frecency(f.access_frecency);
    }
  }
  // The count covers all entries of the batch, including those skipped or matched to no file.
  return statuses.entries.size();
}

}  // namespace quarn_search
