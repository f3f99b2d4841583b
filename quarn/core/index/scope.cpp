/*
 * Turns a directory prefix into ranges of the index's sorted directories and files by binary
 * search, counts the live files in them and builds tables of prefix-relative paths. A resolution
 * takes its ranges from the snapshot's cache, or builds them there, and then adds the appended
 * directories, which are looked up anew on every call. From then on a file belongs to the scope by
 * its `parent_dir` alone; its path is not compared again.
 */
#include "quarn/core/index/scope.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "quarn/core/index/file_sync.h"

namespace quarn_search {

bool ResolvedScope::contains_dir(std::uint32_t dir) const {
  if (dir >= base->dir_start && dir < base->dir_end) return true;
  // Binary search needs `extra_dirs` in ascending order; resolve_scope keeps it so by appending
  // positions as its index grows.
  return std::binary_search(extra_dirs.begin(), extra_dirs.end(), dir);
}

namespace scope {

const ScopeTable& ScopeBase::dir_table(const ResolvedScope&, std::span<const DirItem> dirs, PathStoreView main) const {
  // Only the first caller's arguments shape the table. Later callers get the same reference and
  // their arguments are ignored, so callers must pass the items and store of one snapshot.
  std::call_once(dir_once_, [&] { dir_table_ = build_dir_table(*this, dirs, main); });
  return dir_table_;
}

const ScopeTable& ScopeBase::file_table(const ResolvedScope& resolved, std::span<const FileItem> files,
                                        PathStoreView main) const {
  std::call_once(file_once_, [&] { file_table_ = build_file_table(resolved, files, main); });
  return file_table_;
}

namespace {

// Interns the part of `full` after the prefix and returns its entry.
ChunkedPath intern_relative(ChunkedPathStore& store, std::string_view full, std::size_t prefix_len,
                            std::size_t name_start) {
  // A path shorter than the prefix yields an empty entry; substr would throw for a start past the
  // end.
  const std::string_view rel = prefix_len <= full.size() ? full.substr(prefix_len) : std::string_view{};
  ChunkedPath e;
  // Read before interning, because the ids of this path begin at the current count.
  e.chunk_offset = static_cast<std::uint32_t>(store.id_count());
  store.intern(rel);
  e.len = static_cast<std::uint16_t>(rel.size());
  // Shifts the name offset by the prefix: "src/ui/a.rs" with its name at 7 and the prefix "src/"
  // gives "ui/a.rs" with its name at 3. A prefix reaching to or past the name gives 0.
  e.name_start = static_cast<std::uint16_t>(name_start > prefix_len ? std::min(name_start - prefix_len, rel.size()) : 0);
  return e;
}

}  // namespace

ScopeTable build_dir_table(const ScopeBase& base, std::span<const DirItem> dirs, PathStoreView main) {
  ScopeTable t;
  const std::size_t n = base.dir_end - base.dir_start;
  t.store = ChunkedPathStore::with_capacity(n);
  t.entries.reserve(n);
  std::array<char, kMaxPathBytes> buf;
  for (std::size_t i = base.dir_start; i < base.dir_end; ++i) {
    // `buf` is reused by every iteration, so the path is interned before the next rebuild.
    const std::string_view full = simd_path::rebuild(dirs[i].path, main, buf);
    ChunkedPath e = intern_relative(t.store, full, base.prefix.size(), 0);
    // A directory has no file name, so the name starts at the end, as in push_dir_path.
    e.name_start = e.len;
    t.entries.push_back(e);
  }
  t.store = std::move(t.store).finish();
  return t;
}

ScopeTable build_file_table(const ResolvedScope& resolved, std::span<const FileItem> files, PathStoreView main) {
  const ScopeBase& base = *resolved.base;
  ScopeTable t;
  const std::size_t n = (base.file_end - base.file_start) + (base.second_end - base.second_start);
  t.store = ChunkedPathStore::with_capacity(n);
  t.entries.reserve(n);
  std::array<char, kMaxPathBytes> buf;
  auto add_range = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      const FileItem& f = files[i];
      if (!resolved.contains_file(f)) {
        // The zero entry keeps entries aligned with file positions; skipping the file would shift
        // all later ones.
        t.entries.push_back(ChunkedPath{});
        continue;
      }
      const std::string_view full = simd_path::rebuild(f.path, main, buf);
      t.entries.push_back(intern_relative(t.store, full, base.prefix.size(), f.path.name_start));
    }
  };
  // The order fixes how entries map to files: with ranges [2, 5) and [10, 12), file 10 has entry
  // 3.
  add_range(base.file_start, base.file_end);
  add_range(base.second_start, base.second_end);
  t.store = std::move(t.store).finish();
  return t;
}

}  // namespace scope

namespace file_picker {

namespace {

std::shared_ptr<scope::ScopeBase> build_scope_base(const FileSync& sync, std::string_view prefix) {
  auto base = std::make_shared<scope::ScopeBase>();
  base->prefix = std::string(prefix);
  const PathStoreView main = sync.main_view();
  const auto& dirs = *sync.dirs;
  const auto& files = *sync.files;
  std::array<char, kMaxPathBytes> buf;
  auto dir_path = [&](std::size_t i) { return simd_path::rebuild(dirs[i].path, main, buf); };

  // Directories: first path not less than the prefix, then the run of paths that start with it.
  std::size_t lo = 0, hi = sync.base_dir_count;
  // Lower bound over the scanned directories, which must be sorted by path. For "", "a/", "lib/",
  // "src/", "src/x/" and the prefix "src/" it stops at 3.
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (dir_path(mid) < prefix) lo = mid + 1;
    else hi = mid;
  }
  const std::size_t start = lo;
  hi = sync.base_dir_count;
  // Paths sharing a prefix are adjacent in sorted order, so this search continues from `start` to
  // the end of the run, 5 in the same example. Without a match it stays at `start` and the range
  // is empty.
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (dir_path(mid).starts_with(prefix)) lo = mid + 1;
    else hi = mid;
  }
  base->dir_start = static_cast<std::uint32_t>(start);
  base->dir_end = static_cast<std::uint32_t>(lo);

  // Lower bound on `parent_dir`, valid only within one sorted run. For directories [3, 5) and
  // parents 0, 2, 3, 3, 4 the file range is [2, 5).
  auto first_not_below = [&](std::size_t from, std::size_t to, std::uint32_t dir) {
    while (from < to) {
      const std::size_t mid = from + (to - from) / 2;
      if (files[mid].parent_dir < dir) from = mid + 1;
      else to = mid;
    }
    return from;
  };
  base->file_start = first_not_below(0, sync.base_file_count, base->dir_start);
  base->file_end = first_not_below(base->file_start, sync.base_file_count, base->dir_end);
  // The second run is sorted separately from the first, so it needs its own pair of searches.
  base->second_start = first_not_below(sync.base_file_count, sync.sorted_file_count, base->dir_start);
  base->second_end = first_not_below(base->second_start, sync.sorted_file_count, base->dir_end);
  return base;
}

}  // namespace

std::optional<ResolvedScope> resolve_scope(const FileSync& sync, std::string_view prefix) {
  if (prefix.empty()) return std::nullopt;
  ResolvedScope out;
  {
    auto& cache = sync.scope_cache;
    // Held while a missing entry is built too, so two threads asking for the same new prefix do
    // not both build it.
    std::lock_guard lock(cache.mu);
    auto it = std::find_if(cache.entries.begin(), cache.entries.end(),
                           [&](const auto& e) { return e->prefix == prefix; });
    std::shared_ptr<scope::ScopeBase> entry;
    if (it != cache.entries.end()) {
      entry = *it;
      // Taking a hit out and pushing it back at the end keeps the least recently used entry at the
      // front, where eviction takes it.
      cache.entries.erase(it);
    } else {
      // Eviction drops only the cache's reference; a ResolvedScope that still holds the base keeps
      // it alive.
      if (cache.entries.size() >= scope::kScopeCacheEntries) cache.entries.erase(cache.entries.begin());
      entry = build_scope_base(sync, prefix);
    }
    cache.entries.push_back(entry);
    out.base = std::move(entry);
  }
  // Directories appended after the scan live in the overflow store and are examined at every resolution.
  const auto& dirs = *sync.dirs;
  const std::size_t dir_len = dirs.len();
  std::array<char, kMaxPathBytes> buf;
  for (std::size_t i = sync.base_dir_count; i < dir_len; ++i) {
    const DirItem& d = dirs[i];
    if (simd_path::rebuild(d.path, sync.view_for(d), buf).starts_with(prefix))
      out.extra_dirs.push_back(static_cast<std::uint32_t>(i));
  }
  out.tail_start = sync.sorted_file_count;
  return out;
}

namespace {

template <class InScope>
std::size_t count_range(std::span<const FileItem> files, std::size_t from, std::size_t to, const InScope& in_scope) {
  std::size_t count = 0;
  std::size_t i = from;
  // Yields 0 or 1 and joins both tests with `&`, so neither is skipped and the sum needs no branch
  // per file.
  auto live_in = [&](const FileItem& f) -> std::size_t {
    return static_cast<std::size_t>(!(f.flags.load(std::memory_order_relaxed) & file_flags::kDeleted)) &
           static_cast<std::size_t>(in_scope(f.parent_dir));
  };
  // Whole blocks of eight first, then the rest singly: 19 files make two blocks and three single
  // steps.
  for (; i + 8 <= to; i += 8) {
    count += live_in(files[i]) + live_in(files[i + 1]) + live_in(files[i + 2]) + live_in(files[i + 3]) +
             live_in(files[i + 4]) + live_in(files[i + 5]) + live_in(files[i + 6]) + live_in(files[i + 7]);
  }
  for (; i < to; ++i) count += live_in(files[i]);
  return count;
}

template <class InScope>
std::size_t count_all(const ResolvedScope& r, std::span<const FileItem> files, const InScope& in_scope) {
  const auto& b = *r.base;
  const std::size_t n = files.size();
  // Clamping lets `files` be shorter than the ranges. The three ranges do not overlap, so no file
  // is counted twice.
  return count_range(files, std::min(b.file_start, n), std::min(b.file_end, n), in_scope) +
         count_range(files, std::min(b.second_start, n), std::min(b.second_end, n), in_scope) +
         count_range(files, std::min(r.tail_start, n), n, in_scope);
}

}  // namespace

std::size_t count_in_scope(const ResolvedScope& r, std::span<const FileItem> files) {
  // One unsigned comparison checks both bounds. With lo = 6 and hi = 8, d = 7 gives 1 < 2 and
  // passes, while d = 5 wraps to 4294967295 and fails.
  const std::uint32_t lo = r.base->dir_start, hi = r.base->dir_end;
  // Membership test chosen once per call: range only, range or one directory, range or binary search.
  auto in_range = [lo, hi](std::uint32_t d) { return static_cast<std::uint32_t>(d - lo) < static_cast<std::uint32_t>(hi - lo); };
  if (r.extra_dirs.empty()) return count_all(r, files, in_range);
  if (r.extra_dirs.size() == 1) {
    const std::uint32_t one = r.extra_dirs[0];
    return count_all(r, files, [&](std::uint32_t d) { return in_range(d) | (d == one); });
  }
  return count_all(r, files, [&](std::uint32_t d) {
    return in_range(d) || std::binary_search(r.extra_dirs.begin(), r.extra_dirs.end(), d);
  });
}

}  // namespace file_picker

}  // namespace quarn_search
