/*
 * Turns a filesystem walk into an index snapshot and then runs the content work on it. The scan
 * job walks the base folder, builds sorted items and a path store, applies frecency and sends the
 * snapshot to the index writer. The post-scan job marks binary files, builds the content index
 * when that is enabled, and reports the end of the scan. Both jobs hand over their results as
 * messages carrying the generation and scan id, so the writer can tell which picker and scan they
 * belong to.
 */
#include "quarn/core/picker/scan.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include <fmt/format.h>

#include "common/path/path.h"
#include "quarn/core/dbs/frecency_values.h"
#include "quarn/core/index/path_utils.h"
#include "quarn/core/log/logger.h"
#include "quarn/core/picker/shared_picker.h"
#include "quarn/core/pool/allocator.h"
#include "quarn/core/pool/parallelism.h"

namespace quarn_search {

namespace {

constexpr std::string_view kPickerTarget = "quarn_search::file_picker";
constexpr std::string_view kScanTarget = "quarn_search::scan";

// The sort key of one file record: its path split at the name start, with its folder's rank among the
// folders in path order. Sorting these small keys (not the records, whose moves copy every field) keeps the
// sorts cheap, and the rank spares each comparison the folders' long shared beginnings.
struct FileKey {
  // Points into the record's own path string, so the records must neither move nor change their
  // paths while the keys are in use.
  const char* path;
  std::uint16_t name_start;
  std::uint16_t len;
  std::uint32_t index;
  std::uint32_t dir_rank;
  // The two parts join to the whole path, and the separator stays with the folder: src/a.c with
  // name_start 4 splits into src/ and a.c.
  std::string_view dir() const { return {path, name_start}; }
  std::string_view name() const { return {path + name_start, static_cast<std::size_t>(len - name_start)}; }
};
// Folder by folder (in path order), then by name: the order of (folder, name) as strings.
bool file_order(const FileKey& a, const FileKey& b) {
  // Files of a folder stay together, which comparing whole paths would not give: src/b comes
  // before src/a/x here, because src/ ranks before src/a/.
  if (a.dir_rank != b.dir_rank) return a.dir_rank < b.dir_rank;
  return a.name() < b.name();
}

// Gives each key its folder's rank. A walk lists a folder's files together, so most keys share the folder
// of the key before them and need no look-up.
void rank_dirs(std::vector<FileKey>& keys) {
  std::unordered_map<std::string_view, std::uint32_t> ids;
  std::vector<std::string_view> dirs;
  std::string_view last;
  std::uint32_t last_id = 0;
  for (FileKey& k : keys) {
    const std::string_view d = k.dir();
    // The test for an empty list catches the first key. Its folder may be the root, whose empty
    // name equals the initial value of last, and it would otherwise never be recorded.
    if (dirs.empty() || d != last) {
      // Folders get provisional ids in the order they are first seen; these are swapped for ranks
      // once all folders are known.
      auto [at, added] = ids.try_emplace(d, static_cast<std::uint32_t>(dirs.size()));
      if (added) dirs.push_back(d);
      last = d;
      last_id = at->second;
    }
    k.dir_rank = last_id;
  }
  std::vector<std::uint32_t> order(dirs.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return dirs[a] < dirs[b]; });
  std::vector<std::uint32_t> rank(dirs.size());
  // Inverts the sorted order. If b/ is seen first and a/ second, their ids are 0 and 1, order is
  // {1, 0}, and rank gives b/ 1 and a/ 0.
  for (std::uint32_t r = 0; r < order.size(); ++r) rank[order[r]] = r;
  for (FileKey& k : keys) k.dir_rank = rank[k.dir_rank];
}

// Sorts in parallel on `pool` (null: sequential): runs sorted on their own, then merged pairwise.
template <class T, class Less>
void parallel_sort(std::vector<T>& v, Less less, ThreadPool* pool) {
  const std::size_t workers = pool ? pool->thread_count() : 1;
  // With a single worker or fewer than 16,384 elements the work is not split.
  if (workers < 2 || v.size() < 16384) {
    std::sort(v.begin(), v.end(), less);
    return;
  }
  // Rounded up to a power of two so that runs pair off evenly in each merge round: 6 workers give
  // 8 runs, merged in three rounds.
  std::size_t runs = 1;
  while (runs < workers) runs *= 2;
  const std::size_t n = v.size();
  // Neighbouring runs share a bound, so no element is skipped or sorted twice, and run lengths
  // differ by at most one. 20,000 elements in 8 runs give 2,500 each.
  auto bound = [&](std::size_t i) { return n * i / runs; };
  pool->scope([&](ThreadPool::Scope& s) {
    for (std::size_t i = 0; i < runs; ++i) {
      s.spawn([&, i] { std::sort(v.begin() + bound(i), v.begin() + bound(i + 1), less); });
    }
  });
  for (std::size_t width = 1; width < runs; width *= 2) {
    // Each round has its own scope because its merges need the finished runs of the round before.
    // Within a round the ranges are disjoint, so the tasks do not touch each other's elements.
    pool->scope([&](ThreadPool::Scope& s) {
      for (std::size_t i = 0; i + width < runs; i += 2 * width) {
        s.spawn([&, i] {
          std::inplace_merge(v.begin() + bound(i), v.begin() + bound(i + width),
                             v.begin() + bound(std::min(i + 2 * width, runs)), less);
        });
      }
    });
  }
}

void send(const std::shared_ptr<SharedPickerInner>& shared, IndexCommand cmd) {
  IndexWriter::send(shared, std::move(cmd));
}

// Leaves the items unscored when there is no slot or no open store. The shared lock is held for
// the whole pass, so the tracker cannot be replaced under the writer lock while it is in use.
void apply_frecency(IndexSnapshot& snap, const FrecencyHandle& frecency, const std::filesystem::path& base,
                    PickerMode mode, ThreadPool& pool) {
  if (!frecency.slot) return;
  std::shared_lock lock(frecency.slot->mu);
  if (!frecency.slot->tracker) return;
  std::optional<std::string_view> history;
  if (snap.history_root) history = snap.history_root->native();
  dbs::apply_frecency_chunk(snap.files->items_mut(), frecency.slot->tracker.get(),
                            dbs::PathStores{snap.main_view(), snap.overflow_view()}, base.native(), history, mode,
                            snap.dirs->items_mut(), pool);
}

}  // namespace

// Empty files and files over the size limit do not count as text, whatever their binary flag says.
bool is_text_file(const FileItem& f) { return !f.is_binary() && f.size >= 1 && f.size <= kMaxTextFileBytes; }

namespace file_picker {

// Merges the sorted files with the sorted folder list, so that folders come out in path order,
// each once, and each file knows its folder's index. A folder that holds a file is added even when
// the walk did not list it.
BuiltItems build_items(std::vector<walk::FileRecord> files, std::vector<std::string> dirs, ThreadPool* pool) {
  std::vector<FileKey> keys(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    keys[i] = {files[i].rel_path.data(), files[i].item.path.name_start,
               static_cast<std::uint16_t>(files[i].rel_path.size()), static_cast<std::uint32_t>(i), 0};
  }
  auto sort_files = [&] {
    rank_dirs(keys);
    parallel_sort(keys, file_order, pool);
  };
  auto sort_dirs = [&] {
    parallel_sort(dirs, std::less<std::string>(), pool);
    dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  };
  // The two sorts work on separate data and can run side by side. Each may open further scopes
  // from inside a pool task, so the pool has to support nested scopes.
  if (pool && pool->thread_count() > 1) {
    pool->scope([&](ThreadPool::Scope& s) {
      s.spawn(sort_files);
      s.spawn(sort_dirs);
    });
  } else {
    sort_files();
    sort_dirs();
  }

  BuiltItems out;
  out.store = ChunkedPathStore::with_capacity(files.size());
  out.dirs.reserve(dirs.size() + 1);
  out.files.reserve(files.size());
  std::size_t di = 0;
  auto push_dir = [&](std::string_view path) { path_utils::push_dir_path(out.dirs, out.store, path); };
  // Files directly in the base have an empty folder part, which sorts first. The root entry is
  // added here and empty names in the folder list are skipped, so the root does not appear twice.
  if (!keys.empty() && keys.front().dir().empty()) {
    push_dir("");
    while (di < dirs.size() && dirs[di].empty()) ++di;
  }
  std::string_view current_dir;
  bool have_dir = !out.dirs.empty();
  for (const FileKey& key : keys) {
    walk::FileRecord& rec = files[key.index];
    const std::string_view dpart = key.dir();
    // Reached when the folder changes. Walked folders that sort before it go in first, then the
    // folder itself. With walked folders a/, b/ and c/ and files only in b/, a/ and b/ are added
    // here and c/ after the loop.
    if (!have_dir || dpart != current_dir) {
      while (di < dirs.size() && std::string_view(dirs[di]) < dpart) push_dir(dirs[di++]);
      if (di < dirs.size() && dirs[di] == dpart) ++di;
      push_dir(dpart);
      current_dir = dpart;
      have_dir = true;
    }
    FileItem item = std::move(rec.item);
    const DirItem& parent = out.dirs.back();
    // The last folder added is this file's own, because a change of folder was handled just above.
    item.parent_dir = static_cast<std::uint32_t>(out.dirs.size() - 1);
    // Read before the path is interned, so it marks where this file's ids begin; read afterwards
    // it would point past them.
    item.path.chunk_offset = static_cast<std::uint32_t>(out.store.id_count());
    item.path.len = static_cast<std::uint16_t>(rec.rel_path.size());
    item.path.name_start = static_cast<std::uint16_t>(dpart.size());
    out.store.intern_after_dir(rec.rel_path, parent.path.chunk_offset, dpart.size());
    out.files.push_back(std::move(item));
  }
  while (di < dirs.size()) push_dir(dirs[di++]);
  return out;
}

// Marks files changed too close to the reference time, or after it, for their timestamp to prove
// them unchanged. The mark is a nanosecond value no real timestamp has, as those stay below
// 1,000,000,000.
void mark_racy_files(std::vector<FileItem>& files, std::chrono::system_clock::time_point reference_time) {
  using namespace std::chrono;
  const std::int64_t ref = duration_cast<nanoseconds>(reference_time.time_since_epoch()).count();
  for (FileItem& f : files) {
    // A zero nanosecond part is treated as a whole-second timestamp and gets the wider margin of 2
    // s instead of 50 ms. A file stamped 100 s is marked when the reference is 101.5 s, but not at
    // 102 s.
    const std::int64_t margin = f.modified_nanos != 0 ? 50'000'000 : 2'000'000'000;
    const std::int64_t stamp = static_cast<std::int64_t>(f.modified) * 1'000'000'000 + f.modified_nanos + margin;
    if (ref < stamp) f.modified_nanos = UINT32_MAX;
  }
}

// Moves text files to the front and returns their count, keeping the order within both groups: t1,
// b1, t2 becomes t1, t2, b1 and gives 2.
std::size_t partition_text_first(std::vector<FileItem>& files) {
  std::vector<FileItem> others;
  std::size_t text = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (is_text_file(files[i])) {
      // The target slot was already emptied, or is this very element, in which case the move onto
      // itself is skipped.
      if (text != i) files[text] = std::move(files[i]);
      ++text;
    } else {
      others.push_back(std::move(files[i]));
    }
  }
  for (std::size_t i = 0; i < others.size(); ++i) files[text + i] = std::move(others[i]);
  return text;
}

// For a base inside a linked worktree, gives the matching folder of the main checkout. With the
// worktree at /w/feature and the main checkout at /w/main, base /w/feature/src gives /w/main/src.
std::optional<std::filesystem::path> history_root_for(const std::filesystem::path& base,
                                                      const std::optional<RepositoryRecord>& repository) {
  if (!repository || !repository->main_work_tree) return std::nullopt;
  std::string spelled = base.native();
  if (repository->base_alias) {
    const auto& [from, to] = *repository->base_alias;
    // A base spelled through the alias is rewritten first; otherwise it would not be recognised as
    // lying under the worktree.
    if (auto rest = common::path::relative_to(spelled, from.native())) spelled = rest->empty() ? to.native() : (to / *rest).native();
  }
  const auto rel = common::path::relative_to(spelled, repository->work_tree.native());
  if (!rel) return std::nullopt;
  std::filesystem::path root = rel->empty() ? *repository->main_work_tree : *repository->main_work_tree / *rel;
  QLOG_INFO(kPickerTarget, "Linked git worktree, sharing the main checkout history", {{"shared_base", root}});
  return root;
}

std::unique_ptr<IndexSnapshot> build_snapshot(walk::WalkOutput walk, std::optional<RepositoryRecord> repository,
                                              const std::filesystem::path& base,
                                              std::chrono::system_clock::time_point reference_time,
                                              ThreadPool* pool) {
  auto snap = std::make_unique<IndexSnapshot>();
  // Worked out while the repository record is still whole, as it is moved into the snapshot
  // further down.
  snap->history_root = history_root_for(base, repository);
  for (auto& src : walk.sources) {
    std::string key = src.path.native();
    snap->ignore_sources.emplace(std::move(key), std::move(src));
  }
  auto rules = std::make_shared<walk::IgnoreRules>();
  if (walk.rules_base) {
    rules->root = std::make_shared<walk::WalkIgnoreRules>(
        walk::WalkIgnoreRules{*walk.rules_base, walk.rules, walk.standalone});
  }
  snap->ignore_rules = std::move(rules);

  BuiltItems items = build_items(std::move(walk.files), std::move(walk.dirs), pool);
  items.files.shrink_to_fit();
  mark_racy_files(items.files, reference_time);
  // Reordering is possible here because each item carries its folder index and path offset with
  // it; folders and path store do not refer back to file positions.
  const std::size_t text = partition_text_first(items.files);
  // Both counts are taken before the vectors are moved into the snapshot's buffers.
  const std::size_t file_count = items.files.size();
  const std::size_t dir_count = items.dirs.size();
  snap->path_store = std::make_shared<const ChunkedPathStore>(std::move(items.store).finish());
  snap->files = StableBuf<FileItem>::from_vec(std::move(items.files));
  snap->dirs = StableBuf<DirItem>::from_vec(std::move(items.dirs));
  snap->repository = std::move(repository);
  snap->base_file_count = text;
  snap->sorted_file_count = file_count;
  snap->live_file_count = file_count;
  snap->base_dir_count = dir_count;
  snap->live_dir_count = dir_count;
  snap->automatic_budget = true;
  return snap;
}

void background_scan_job(ScanJob job) {
  log::Span trace(log::Level::Info, "quarn.trace", {{"trace_id", job.trace_id}, {"label", "picker"}});
  log::Span walk_span(log::Level::Info, "walk_filesystem");
  const auto started = std::chrono::steady_clock::now();
  QLOG_INFO(kPickerTarget, "SCAN: Starting filesystem walk and git status (async)");
  ThreadPool& pool = parallelism::indexing_pool();
  // Taken before the walk starts, so a file modified while the walk is running also counts as too
  // recent.
  const auto reference_time = std::chrono::system_clock::now();

  walk::WalkRequest req;
  req.base = job.base_path;
  req.has_repository = job.repository.has_value();
  req.ignore = job.ignore;
  req.follow_symlinks = job.follow_symlinks;
  req.workers = static_cast<unsigned>(pool.thread_count());
  req.progress = job.scanned_files;
  req.dir_hook = job.dir_hook;
  auto walked = walk::walk_base(req);
  if (!walked) {
    QLOG_ERROR(kPickerTarget, "scan walk failed", {{"e", walked.error()}});
    // A failed walk is still reported under its scan id, with the error in place of a snapshot, so
    // the writer is not left waiting for this scan.
    send(job.shared, picker::writer::WalkResult{std::unexpected(walked.error()), job.generation, job.scan_id});
    return;
  }
  auto snap = build_snapshot(std::move(*walked), std::move(job.repository), job.base_path, reference_time, &pool);
  // Needs the finished snapshot, since it reads the path store and the history root set during the
  // build.
  apply_frecency(*snap, job.frecency, job.base_path, job.mode, pool);
  quarn_search::pool::hint_allocator_collect(pool);

  const double mb = 1048576.0;
  const ChunkedPathStore& store = *snap->path_store;
  std::size_t dir_bytes = 0;
  for (const DirItem& d : snap->dirs->items()) dir_bytes += d.path.len;
  // The store size is computed, not measured: 4 bytes per id and 16 per chunk, so 1,048,576 ids
  // and 262,144 chunks show as 8 MB.
  QLOG_INFO(kPickerTarget,
            fmt::format("SCAN: Walk completed in {} ({} files, {} dirs, chunked_store={:.2f}MB, files_vec={:.2f}MB, "
                        "dirs={:.2f}MB, FileItem={}B)",
                        log::render_duration(std::chrono::steady_clock::now() - started), snap->files->len(),
                        snap->dirs->len(), (4.0 * store.id_count() + 16.0 * store.chunk_count()) / mb,
                        snap->files->len() * sizeof(FileItem) / mb,
                        (snap->dirs->len() * sizeof(DirItem) + dir_bytes) / mb, sizeof(FileItem)));
  // Comes last because the message takes the snapshot, which the log lines above still read.
  send(job.shared, picker::writer::WalkResult{std::move(snap), job.generation, job.scan_id});
}

}  // namespace file_picker

namespace scan {

void spawn_post_scan(PostScanJob job) {
  parallelism::background_pool().spawn([job = std::move(job)]() mutable { post_scan_job(std::move(job)); });
}

void post_scan_job(PostScanJob job) {
  log::Span trace(log::Level::Info, "quarn.trace", {{"trace_id", job.trace_id}, {"label", "picker"}});
  // Every way out of the job ends here, so the writer hears of the scan's end even after a
  // cancellation or a missing indexer. The snapshot reference is dropped first, so this job no
  // longer holds it when the message is handled.
  auto finish = [&] {
    job.snapshot.reset();
    send(job.shared, picker::writer::ScanEnded{job.generation, job.scan_id});
  };
  if (!job.snapshot || job.cancelled->load(std::memory_order_acquire)) return finish();
  log::Span run_span(log::Level::Info, "run_post_scan", {{"warmup", job.warmup}, {"indexing", job.content_indexing}});
  if (!job.snapshot->path_store()) {
    QLOG_ERROR(kScanTarget, "Failed to run post scan: arena is invalid");
    return finish();
  }
  const auto indexer = content_indexer();
  if (!indexer) return finish();
  const PostScanSnapshot& snap = *job.snapshot;
  if (job.content_indexing) {
    const std::size_t text = std::min(snap.file_count(), snap.text_file_count());
    ThreadPool& pool = parallelism::indexing_pool();
    std::unique_ptr<ContentIndex> index;
    // The binary check of the files the build does not read (past 2 MiB, or empty) touches other files
    // than the build: it runs beside it on the same pool, so the scan does not end one check later. The
    // messages keep their order: the content index is sent once built, the scan's end after both.
    pool.scope([&](ThreadPool::Scope& beside) {
      beside.spawn([&] {
        // Checked again because the task may start well after it was queued.
        if (!job.cancelled->load(std::memory_order_acquire))
          indexer->mark_binary_files(snap, text, snap.file_count(), job.known_text, *job.cancelled);
      });
      log::Span build_span(log::Level::Debug, "Building Bigram Index");
      index = indexer->build(snap, text, pool);
    });
    // A build that returns nothing sends no result; the end message below still goes out.
    if (index) send(job.shared, picker::writer::PostScanResult{std::move(index), job.generation, job.scan_id});
    // The buffers belong to threads, so each pool thread releases its own; the call after it
    // covers the thread running this job, which comes from another pool.
    pool.broadcast([indexer](std::size_t) { indexer->release_thread_buffers(); });
    indexer->release_thread_buffers();
    quarn_search::pool::hint_allocator_collect(pool);
  } else {
    // No build reads the text files in this case, so the binary check starts at the first file
    // instead of after them.
    indexer->mark_binary_files(snap, 0, snap.file_count(), job.known_text, *job.cancelled);
  }
  finish();
}

}  // namespace scan

}  // namespace quarn_search
