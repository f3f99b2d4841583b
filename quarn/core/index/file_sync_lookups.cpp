/*
 * Turns relative paths into positions in the index's `files` and `dirs` tables, and appends a
 * directory that is not there yet. Both tables have a sorted front, searched by halving, and a
 * tail of later entries, scanned one by one. A file lookup resolves its parent directory first,
 * because sorted files are ordered by parent position and then by name. New directories go to the
 * tail, which leaves the sorted front in order. The deleted flag is not tested here, so a returned
 * position can belong to a deleted item.
 */
#include <array>
#include <string>

#include "common/path/path.h"
#include "common/utf8/utf8.h"
#include "quarn/core/index/file_sync.h"
#include "quarn/core/index/path_utils.h"
#include "quarn/core/index/split_relative.h"

namespace quarn_search {

namespace {

// Byte-wise order, a proper prefix first.
int compare_bytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::string_view dir_path(const FileSync& s, const DirItem& d, std::array<char, kMaxPathBytes>& buf) {
  return simd_path::rebuild(d.path, s.view_for(d), buf);
}

}  // namespace

DirSearch FileSync::find_base_dir_index(std::string_view dir) const {
  const std::size_t n = std::min(base_dir_count, dirs->len());
  if (n == 0) return {false, 0};
  const PathStoreView main = main_view();
  std::array<char, kMaxPathBytes> buf;
  auto path_at = [&](std::size_t i) { return simd_path::rebuild(dirs->get(i).path, main, buf); };
  std::size_t base = 0, size = n;
  while (size > 1) {
    const std::size_t half = size / 2;
    const std::size_t mid = base + half;
    // `base` moves only to entries not above `dir`, so it ends on the last such entry, or stays at
    // 0 when even the first is greater.
    if (compare_bytes(path_at(mid), dir) <= 0) base = mid;
    size -= half;
  }
  const int c = compare_bytes(path_at(base), dir);
  if (c == 0) return {true, base};
  // A miss gives the insertion point: with "", "a/", "c/" in the table, "b/" stops at base 1 and
  // returns {false, 2}.
  return {false, base + (c < 0 ? 1 : 0)};
}

std::optional<std::size_t> FileSync::find_base_file_index(std::uint32_t parent, std::string_view name) const {
  const std::size_t published = files->len();
  const PathStoreView main = main_view();
  std::string scratch;
  auto search = [&](std::size_t from, std::size_t to) -> std::optional<std::size_t> {
    if (to <= from) return std::nullopt;
    auto order = [&](std::size_t i) {
      const FileItem& f = files->get(i);
      if (f.parent_dir != parent) return f.parent_dir < parent ? -1 : 1;
      ChunkedPathStore::write_range(f.path, main, scratch);
      return compare_bytes(scratch, name);
    };
    std::size_t base = from, size = to - from;
    while (size > 1) {
      const std::size_t half = size / 2;
      if (order(base + half) <= 0) base += half;
      size -= half;
    }
    if (order(base) == 0) return base;
    return std::nullopt;
  };
  const std::size_t first_end = std::min(base_file_count, published);
  if (auto hit = search(0, first_end)) return hit;
  // The files from `base_file_count` to `sorted_file_count` are a second run with its own order,
  // so one search across both runs could miss entries.
  if (base_file_count < sorted_file_count) return search(first_end, std::min(sorted_file_count, published));
  return std::nullopt;
}

std::optional<std::size_t> FileSync::find_file_by_relative_path(std::string_view rel) const {
  const auto [dir, name] = index::split_relative(rel);
  if (const DirSearch d = find_base_dir_index(dir); d.found) {
    if (auto hit = find_base_file_index(static_cast<std::uint32_t>(d.position), name)) return hit;
  }
  const std::size_t published = files->len();
  std::array<char, kMaxPathBytes> buf;
  // Reached even when the parent was found, since a file may have been appended later to an old
  // directory; whole paths are compared, so no parent position is needed.
  for (std::size_t i = sorted_file_count; i < published; ++i) {
    const FileItem& f = files->get(i);
    if (f.path.len != rel.size()) continue;
    if (simd_path::rebuild(f.path, view_for(f), buf) == rel) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> FileSync::find_file_by_path(std::string_view path, std::string_view base) const {
  const auto rel = common::path::relative_to(path, base);
  if (!rel || rel->empty()) return std::nullopt;
  return find_file_by_relative_path(common::utf8::to_lossy(*rel));
}

std::optional<std::size_t> FileSync::find_dir(std::string_view dir) const {
  if (const DirSearch d = find_base_dir_index(dir); d.found) return d.position;
  const std::string_view wanted = dir.substr(0, std::min(dir.size(), kMaxPathBytes));
  const std::size_t published = dirs->len();
  std::array<char, kMaxPathBytes> buf;
  for (std::size_t i = base_dir_count; i < published; ++i) {
    if (dir_path(*this, dirs->get(i), buf) == wanted) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> FileSync::find_or_insert_dir(std::string_view dir) {
  if (auto hit = find_dir(dir)) return hit;
  // Checked before `intern`, so a full table leaves no unused path in the overflow store.
  if (dirs->len() >= dirs->capacity()) return std::nullopt;
  ChunkedPathStore& store = overflow();
  DirItem item;
  // Must be read before `intern` adds the ids of this path, because it is the index of the first
  // of them.
  item.path.chunk_offset = static_cast<std::uint32_t>(store.id_count());
  item.path.len = static_cast<std::uint16_t>(dir.size());
  item.path.name_start = item.path.len;
  item.last_component_start = path_utils::last_component_start(dir);
  item.flags.store(dir_flags::kOverflow, std::memory_order_relaxed);
  store.intern(dir);
  const std::size_t position = dirs->len();
  if (!dirs->push(std::move(item))) return std::nullopt;
  ++live_dir_count;
  return position;
}

}  // namespace quarn_search
