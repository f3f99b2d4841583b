/*
 * Cuts paths into 16-byte chunks, stores each distinct chunk once and turns a run of chunk ids
 * back into text. Interning goes through id_of, which looks a chunk up in a hash table and appends
 * it when absent. The table holds positions in the chunk vector, so growing it leaves issued ids
 * valid. Finishing moves the vectors out and drops the table, after which the store is only read.
 */
#include "quarn/core/index/chunked_path_store.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace quarn_search {

namespace {

std::uint64_t folded_multiply(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}

// The size is a power of two because slots are picked with size - 1 as a mask: 9 entries give 32
// slots, 2048 give 4096.
std::size_t map_size_for(std::size_t entries) {
  // Keep the table at most half full.
  std::size_t n = 16;
  while (n < entries * 2) n <<= 1;
  return n;
}

SimdChunk chunk_at(std::string_view path, std::size_t start) {
  SimdChunk c;
  const std::size_t n = std::min<std::size_t>(16, path.size() - start);
  // Bytes past n keep their initial zeros, so equal tails hash and compare alike; the real length
  // lives in ChunkedPath::len.
  std::memcpy(c.bytes.data(), path.data() + start, n);
  return c;
}

}  // namespace

ChunkedPathStore::ChunkedPathStore() {
  // Random keys per store: chunk contents come from file names that an outside party may choose.
  std::random_device rd;
  key0_ = (std::uint64_t{rd()} << 32) ^ rd();
  key1_ = (std::uint64_t{rd()} << 32) ^ rd() ^ 0x9E3779B97F4A7C15ull;
  slots_.assign(16, 0);
}

ChunkedPathStore ChunkedPathStore::with_capacity(std::size_t n) {
  ChunkedPathStore s;
  s.chunks_.reserve(2 * n);
  s.ids_.reserve(4 * n);
  s.slots_.assign(map_size_for(2 * n), 0);
  return s;
}

std::uint64_t ChunkedPathStore::hash(const SimdChunk& c) const {
  std::uint64_t lo, hi;
  std::memcpy(&lo, c.bytes.data(), 8);
  std::memcpy(&hi, c.bytes.data() + 8, 8);
  return folded_multiply(lo ^ key0_, hi ^ key1_);
}

void ChunkedPathStore::grow_map() {
  std::vector<std::uint32_t> old = std::move(slots_);
  slots_.assign(old.size() * 2, 0);
  const std::size_t mask = slots_.size() - 1;
  // A slot depends on the mask, so each entry is placed again; stored chunks are distinct, so no
  // comparison is needed.
  for (std::uint32_t v : old) {
    if (!v) continue;
    std::size_t i = hash(chunks_[v - 1]) & mask;
    while (slots_[i]) i = (i + 1) & mask;
    slots_[i] = v;
  }
}

std::uint32_t ChunkedPathStore::id_of(const SimdChunk& chunk) {
  // Growth comes before the probe because it would make a found slot index stale. With 16 slots
  // the ninth chunk triggers it (18 > 16), and the empty half guarantees that the probe loop ends.
  if ((used_slots_ + 1) * 2 > slots_.size()) grow_map();
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash(chunk) & mask;
  while (std::uint32_t v = slots_[i]) {
    if (chunks_[v - 1] == chunk) return v - 1;
    i = (i + 1) & mask;
  }
  const auto id = static_cast<std::uint32_t>(chunks_.size());
  chunks_.push_back(chunk);
  slots_[i] = id + 1;
  ++used_slots_;
  return id;
}

void ChunkedPathStore::intern(std::string_view path) {
  for (std::size_t start = 0; start < path.size(); start += 16) ids_.push_back(id_of(chunk_at(path, start)));
}

void ChunkedPathStore::intern_after_dir(std::string_view path, std::uint32_t dir_offset, std::size_t dir_len) {
  // Only chunks lying wholly inside the directory can be shared: with dir_len 20, chunk 0 is
  // copied and bytes from 16 on are interned, since that chunk mixes directory and name.
  const std::size_t whole = std::min(dir_len, path.size()) / 16;
  for (std::size_t k = 0; k < whole; ++k) ids_.push_back(ids_[dir_offset + k]);
  for (std::size_t start = whole * 16; start < path.size(); start += 16) ids_.push_back(id_of(chunk_at(path, start)));
}

ChunkedPathStore ChunkedPathStore::finish() && {
  ChunkedPathStore out(std::move(*this));
  out.chunks_.shrink_to_fit();
  out.ids_.shrink_to_fit();
  std::vector<std::uint32_t>().swap(out.slots_);
  out.used_slots_ = 0;
  out.frozen_ = true;
  return out;
}

std::size_t ChunkedPathStore::memory_bytes() const {
  return chunks_.capacity() * sizeof(SimdChunk) + ids_.capacity() * sizeof(std::uint32_t);
}

void ChunkedPathStore::write_range(const ChunkedPath& path, PathStoreView store, std::string& out) {
  out.clear();
  if (path.name_start >= path.len) return;
  simd_path::append_range(path, store, path.name_start, path.len, out);
}

namespace simd_path {

void append_range(const ChunkedPath& path, PathStoreView store, std::size_t from, std::size_t to, std::string& out) {
  to = std::min<std::size_t>(to, path.len);
  while (from < to) {
    const std::size_t k = from / 16;
    const std::size_t in_chunk = from % 16;
    // Only the first step can begin inside a chunk: bytes 10 to 40 are appended as 6, 16 and 8.
    const std::size_t n = std::min<std::size_t>(16 - in_chunk, to - from);
    const SimdChunk& c = store.chunks[store.ids[path.chunk_offset + k]];
    out.append(reinterpret_cast<const char*>(c.bytes.data()) + in_chunk, n);
    from += n;
  }
}

std::string_view rebuild(const ChunkedPath& path, PathStoreView store, std::span<char> buffer) {
  const std::size_t want = std::min<std::size_t>(path.len, buffer.size());
  for (std::size_t k = 0; 16 * k < want; ++k) {
    const SimdChunk& c = store.chunks[store.ids[path.chunk_offset + k]];
    // The last copy is cut to what is still wanted, so the buffer is not overrun: want 20 copies
    // 16, then 4.
    std::memcpy(buffer.data() + 16 * k, c.bytes.data(), std::min<std::size_t>(16, want - 16 * k));
  }
  return {buffer.data(), want};
}

void rebuild_into(const ChunkedPath& path, PathStoreView store, std::string& out) {
  out.clear();
  append_range(path, store, 0, path.len, out);
}

}  // namespace simd_path

}  // namespace quarn_search
