// ChunkedPathStore: the deduplicated storage of every relative path of one index.
//
// A path is cut into 16-byte `SimdChunk`s from its first byte (the last one zero-padded); each distinct
// chunk is stored once and a path is the run of chunk ids that starts at its `ChunkedPath::chunk_offset`.
// Directory names repeat across thousands of paths, so they cost 16 bytes once.
//
// Two forms: a growable store (with the dedupe map, used while a scan or the writer adds paths) and a
// frozen store (`finish`: vectors shrunk, map dropped, never changed again).
//
// Thread safety: a frozen store is immutable and may be read from any thread. A growable store is changed
// by one thread at a time (the scan, or the index writer under the index's write lock); readers of a
// growable store must hold the lock that excludes that writer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_search {

struct alignas(16) SimdChunk {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const SimdChunk&) const = default;
};

// The path of one item: `ceil(len / 16)` consecutive ids from `chunk_offset`.
struct ChunkedPath {
  std::uint32_t chunk_offset = 0;
  std::uint16_t len = 0;         // bytes of the relative path, no leading "/"
  std::uint16_t name_start = 0;  // length of the directory part including its "/"; = len for directories
  bool operator==(const ChunkedPath&) const = default;
};

// The chunks and ids of one store, as passed to the path operations.
struct PathStoreView {
  std::span<const SimdChunk> chunks;
  std::span<const std::uint32_t> ids;
};

// Paths and buffers of the index never exceed this many bytes.
inline constexpr std::size_t kMaxPathBytes = 1024;

class ChunkedPathStore {
 public:
  ChunkedPathStore();  // empty growable store
  // Growable store with room for 2n chunks, 4n ids and a dedupe map of 2n entries.
  static ChunkedPathStore with_capacity(std::size_t expected_paths);

  // Appends the ids of `path` (adding chunks not seen before). The path's chunk offset is `id_count()`
  // read before the call. Must not be called on a frozen store.
  void intern(std::string_view path);
  // Same result as `intern(path)` for a path whose first `dir_len` bytes are those of a path already
  // stored at `dir_offset`: its whole chunks are reused by id without hashing them again.
  void intern_after_dir(std::string_view path, std::uint32_t dir_offset, std::size_t dir_len);

  // Clears `out` and writes the file-name part of the path (bytes from `name_start` to `len`); nothing
  // for a directory.
  static void write_range(const ChunkedPath& path, PathStoreView store, std::string& out);

  // The frozen form: vectors shrunk to their lengths, map released.
  ChunkedPathStore finish() &&;

  bool frozen() const { return frozen_; }
  std::size_t id_count() const { return ids_.size(); }
  std::size_t chunk_count() const { return chunks_.size(); }
  std::span<const SimdChunk> chunks() const { return chunks_; }
  std::span<const std::uint32_t> ids() const { return ids_; }
  PathStoreView view() const { return {chunks_, ids_}; }
  // Bytes held by the chunk and id vectors (for the scan's size report).
  std::size_t memory_bytes() const;

 private:
  std::uint32_t id_of(const SimdChunk& chunk);
  void grow_map();
  std::uint64_t hash(const SimdChunk& chunk) const;

  std::vector<SimdChunk> chunks_;
  std::vector<std::uint32_t> ids_;
  // Open-addressing table of chunk id + 1 (0 = empty slot); power-of-two size.
  std::vector<std::uint32_t> slots_;
  std::size_t used_slots_ = 0;
  std::uint64_t key0_ = 0, key1_ = 0;
  bool frozen_ = false;
};

namespace simd_path {

// Rebuilds the first min(path.len, buffer size) bytes of a path into `buffer`; returns them.
std::string_view rebuild(const ChunkedPath& path, PathStoreView store, std::span<char> buffer);
// Rebuilds the whole path into `out` (cleared first; grows as needed).
void rebuild_into(const ChunkedPath& path, PathStoreView store, std::string& out);
// Appends bytes [from, to) of the path to `out`.
void append_range(const ChunkedPath& path, PathStoreView store, std::size_t from, std::size_t to, std::string& out);

}  // namespace simd_path

}  // namespace quarn_search
