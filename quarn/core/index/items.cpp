/*
 * Implements how index items are copied and moved, who frees a file's content mapping, and how
 * paths are read back from 16-byte chunks. A mapping has one owning `FileItem`: it enters through
 * `install_content_mapping` or a move, and leaves through a move or `release_content_mapping`,
 * which deletes it and so unmaps the memory. Path readers need the store view that the item's
 * flags name, since chunk offsets mean nothing in another store.
 */
#include "quarn/core/index/items.h"

#include <algorithm>
#include <cstring>

#include "platform/mapping/memory_map.h"

namespace quarn_search {

ContentMapping::~ContentMapping() {
  platform::mapping::unmap(base_, length_);
}

FileItem& FileItem::operator=(const FileItem& o) {
  if (this == &o) return *this;
  // The old mapping shows the content of the file this item described before, so it goes before
  // the fields are overwritten.
  if (content_mapping.load(std::memory_order_acquire) != nullptr) release_content_mapping();
  git_status = o.git_status;
  size = o.size;
  modified = o.modified;
  path = o.path;
  parent_dir = o.parent_dir;
  ctime_stamp = o.ctime_stamp;
  inode_stamp = o.inode_stamp;
  modified_nanos = o.modified_nanos;
  access_frecency = o.access_frecency;
  modification_frecency = o.modification_frecency;
  git_recency = o.git_recency;
  flags.store(o.flags.load(std::memory_order_relaxed), std::memory_order_relaxed);
  return *this;
}

FileItem& FileItem::operator=(FileItem&& o) noexcept {
  if (this == &o) return *this;
  *this = static_cast<const FileItem&>(o);
  // Taken over after the copy, which would otherwise release it again; `o` is cleared so that only
  // one destructor deletes it.
  if (ContentMapping* m = o.content_mapping.load(std::memory_order_acquire)) {
    o.content_mapping.store(nullptr, std::memory_order_relaxed);
    content_mapping.store(m, std::memory_order_release);
  }
  return *this;
}

bool FileItem::install_content_mapping(ContentMapping* mapping) {
  ContentMapping* expected = nullptr;
  // When two threads install at once, one wins and the other's mapping is deleted, so after false
  // the caller must not touch its pointer.
  if (content_mapping.compare_exchange_strong(expected, mapping, std::memory_order_acq_rel)) return true;
  delete mapping;
  return false;
}

bool FileItem::release_content_mapping() {
  // The exchange hands the pointer to one caller only, so concurrent releases cannot delete it
  // twice.
  ContentMapping* m = content_mapping.exchange(nullptr, std::memory_order_acq_rel);
  delete m;
  return m != nullptr;
}

std::string_view FileItem::write_absolute_path(PathStoreView store, std::string_view base_path,
                                               std::span<char, kMaxPathBytes> buffer) const {
  std::size_t used = std::min(base_path.size(), buffer.size());
  std::memcpy(buffer.data(), base_path.data(), used);
  if (!base_path.empty() && base_path.back() != '/' && used < buffer.size()) buffer[used++] = '/';
  const std::size_t room = buffer.size() - used;
  std::size_t want = std::min<std::size_t>(path.len, room);
  // With base "/srv/repo" (9 bytes) and a 20-byte path, the slash makes `used` 10; chunk 0 gives
  // 16 bytes at 10, chunk 1 gives 4 at 26, and the result is 30 bytes long.
  for (std::size_t k = 0; 16 * k < want; ++k) {
    const SimdChunk& c = store.chunks[store.ids[path.chunk_offset + k]];
    std::memcpy(buffer.data() + used + 16 * k, c.bytes.data(), std::min<std::size_t>(16, want - 16 * k));
  }
  return {buffer.data(), used + want};
}

DirItem::DirItem(const DirItem& o)
    : path(o.path),
      max_access_frecency(o.max_access_frecency.load(std::memory_order_relaxed)),
      last_component_start(o.last_component_start),
      flags(o.flags.load(std::memory_order_relaxed)) {}

DirItem& DirItem::operator=(const DirItem& o) {
  path = o.path;
  max_access_frecency.store(o.max_access_frecency.load(std::memory_order_relaxed), std::memory_order_relaxed);
  last_component_start = o.last_component_start;
  flags.store(o.flags.load(std::memory_order_relaxed), std::memory_order_relaxed);
  return *this;
}

void DirItem::raise_max_access_frecency(std::int32_t value) {
  std::int32_t cur = max_access_frecency.load(std::memory_order_relaxed);
  // A failed exchange reloads `cur`: raising 5 to 8 while another thread stores 9 ends the loop
  // with 9 kept.
  while (value > cur && !max_access_frecency.compare_exchange_weak(cur, value, std::memory_order_relaxed)) {
  }
}

void DirItem::write_dir_name(PathStoreView store, std::string& out) const {
  out.clear();
  if (last_component_start >= path.len) return;
  std::array<char, kMaxPathBytes> buf;
  const std::string_view full = simd_path::rebuild(path, store, buf);
  // The rebuilt text is bounded by the buffer and may be shorter than `path.len`; `substr` throws
  // when its start lies past the end.
  if (last_component_start < full.size()) out.append(full.substr(last_component_start));
}

namespace simd_path {

bool ends_with_extension(const ChunkedPath& path, PathStoreView store, std::string_view ext) {
  const std::size_t e = ext.size();
  const std::size_t name_len = path.len > path.name_start ? path.len - path.name_start : 0;
  // For "rs", ".rs" has 3 name bytes and fails (3 >= 3) while "a.rs" passes; this also keeps the
  // subtractions below from wrapping.
  if (e + 1 >= name_len) return false;
  auto byte_at = [&](std::size_t pos) -> unsigned char {
    return store.chunks[store.ids[path.chunk_offset + pos / 16]].bytes[pos % 16];
  };
  if (byte_at(path.len - e - 1) != '.') return false;
  for (std::size_t i = 0; i < e; ++i) {
    unsigned char a = byte_at(path.len - 1 - i);
    unsigned char b = static_cast<unsigned char>(ext[e - 1 - i]);
    if (a >= 'A' && a <= 'Z') a += 32;
    if (b >= 'A' && b <= 'Z') b += 32;
    if (a != b) return false;
  }
  return true;
}

bool ends_with_extension(const FileItem& item, PathStoreView store, std::string_view ext) {
  return ends_with_extension(item.path, store, ext);
}

}  // namespace simd_path

}  // namespace quarn_search
