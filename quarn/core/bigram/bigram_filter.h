// BigramFilter: the read-only content index of one scan. For every byte pair (bigram) and every pair of
// bytes two apart (skip bigram) it records the set of files whose content holds the pair, so content grep
// can skip files that cannot hold a text.
//
// Bigram ids
// - Content bytes are normalised first: 0x20..0x7E become their ASCII lowercase, every other byte becomes
//   0; a pair holding a 0 is never a bigram. The id of the normalised pair (a, b) is
//   (a - 32) x 95 + (b - 32), so 9025 ids.
//
// Build (`build_bigram_index`)
// - Covers a leading run of the picker's file list; file id = position in that run. Files are read in
//   chunks of 256 on the given pool (a chunk far costlier than the average in pieces, the costliest first),
//   at most 2 MiB per file (through `open_beneath`: never outside the base directory); once reads wait for
//   the disk, the next files of a piece are opened ahead with their reading started. A file holding a NUL within what was read gets the binary flag (atomic OR) and no bit;
//   otherwise the flag is cleared (atomic AND). Binary-flagged, empty, unreadable and 1-byte files have no
//   bit in any column.
// - Every bigram that occurs gets a column: lowercasing leaves 69 bytes, so at most 4761 distinct bigrams
//   (and as many skip bigrams) exist, within the 5000 columns a filter may hold.
// - Compression keeps columns present in under 90 % of the indexed files (skip bigrams also need at least
//   12 %); a kept column is stored sparse (LEB128 gaps of its file ids) when that is shorter than its
//   bitset, dense otherwise. Bigrams present in fewer than 2 x `words_per_column` files are marked rare
//   (`is_rare`).
// - The bit columns live in one anonymous mapping ("slab"); compression copies the dense columns into a
//   mapping of their own and returns the slab. When the system refuses a mapping, the build logs
//   "bigram slab allocation refused by the OS; content index disabled" (warn, target
//   quarn_search::index::bigram_filter) and the filter has no columns: every query is unconstrained.
// - A failure inside the build (a lock that cannot be taken, an allocation failure) ends that build only:
//   it is logged and no filter is returned.
// - Files longer than 2 MiB are indexed by their first 2 MiB only, so they are kept as candidates of every
//   query (`partial_files`): a text past the indexed prefix is never missed.
//
// Thread safety: a built filter is immutable and may be queried from any thread. The build uses
// per-thread scratch on the pool's threads, freed by `clear_thread_scratch` (run on every thread after a
// build by the post-scan job).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quarn/core/index/chunked_path_store.h"
#include "quarn/core/index/items.h"
#include "quarn/core/pool/thread_pool.h"

namespace quarn_search::bigram {

inline constexpr char kLogTarget[] = "quarn_search::index::bigram_filter";

inline constexpr std::size_t kBigramIds = 95 * 95;
inline constexpr std::uint16_t kNoColumn = 65535;
inline constexpr std::size_t kMaxColumns = 5000;
inline constexpr std::size_t kChunkFiles = 256;
inline constexpr std::size_t kChunkWords = kChunkFiles / 64;
inline constexpr std::uint64_t kMaxReadBytes = 2097152;
inline constexpr unsigned kSkipMinPercent = 12;
inline constexpr std::size_t kRareWords = 142;  // 9088 bits

// The normalised byte: ASCII lowercase of a printable byte, 0 for any other.
constexpr std::uint8_t normalise(std::uint8_t b) {
  if (b < 0x20 || b > 0x7E) return 0;
  return (b >= 'A' && b <= 'Z') ? static_cast<std::uint8_t>(b + 32) : b;
}
// The id of two normalised, non-zero bytes.
constexpr std::uint16_t bigram_id(std::uint8_t a, std::uint8_t b) {
  return static_cast<std::uint16_t>((a - 32) * 95 + (b - 32));
}

// An anonymous read-write mapping, zero-filled; unmapped by its owner.
class Slab {
 public:
  // Maps `bytes` (rounded up to pages); returns null on refusal.
  using Mapper = void* (*)(std::size_t bytes);
  static void* map_system(std::size_t bytes);

  Slab() = default;
  Slab(std::uint64_t* words, std::size_t mapped_bytes) : words_(words), mapped_bytes_(mapped_bytes) {}
  Slab(Slab&& o) noexcept;
  Slab& operator=(Slab&& o) noexcept;
  ~Slab();
  std::uint64_t* words() const { return words_; }
  std::size_t mapped_bytes() const { return mapped_bytes_; }
  explicit operator bool() const { return words_ != nullptr; }

 private:
  std::uint64_t* words_ = nullptr;
  std::size_t mapped_bytes_ = 0;
};

class BigramFilter {
 public:
  BigramFilter();
  BigramFilter(BigramFilter&&) noexcept = default;
  BigramFilter& operator=(BigramFilter&&) noexcept = default;

  // 65535: no column; below `dense_columns()`: dense column; otherwise sparse column v - dense_columns().
  std::uint16_t lookup(std::uint16_t id) const { return lookup_[id]; }
  bool is_rare(std::uint16_t id) const { return (rare_ids_[id / 64] >> (id % 64)) & 1u; }
  std::size_t dense_columns() const { return dense_columns_; }
  std::size_t sparse_columns() const { return sparse_offsets_.empty() ? 0 : sparse_offsets_.size() - 1; }
  std::size_t words_per_column() const { return words_per_column_; }
  std::size_t file_count() const { return file_count_; }
  std::size_t indexed_files() const { return indexed_files_; }
  const BigramFilter* skip_index() const { return skip_index_.get(); }
  void set_skip_index(std::unique_ptr<BigramFilter> skip) { skip_index_ = std::move(skip); }
  // Files only partly indexed (longer than 2 MiB): candidates of every constrained answer. Empty when none.
  std::span<const std::uint64_t> partial_files() const { return partial_; }
  void set_partial_files(std::vector<std::uint64_t> bits) { partial_ = std::move(bits); }

  // The words of dense column `c`.
  std::span<const std::uint64_t> dense_column(std::size_t c) const {
    return {dense_.words() + c * words_per_column_, words_per_column_};
  }
  // The LEB128 gap list of sparse column `k`.
  std::span<const std::uint8_t> sparse_column(std::size_t k) const {
    return std::span<const std::uint8_t>(sparse_data_).subspan(sparse_offsets_[k],
                                                              sparse_offsets_[k + 1] - sparse_offsets_[k]);
  }
  // The files of the column of bigram `id` as a bitset (empty when the id has no column).
  std::vector<std::uint64_t> column_files(std::uint16_t id) const;

  // Bytes held by the columns and tables, this filter and its skip index.
  std::size_t memory_bytes() const;

 private:
  friend class BigramIndexBuilder;
  std::array<std::uint16_t, kBigramIds> lookup_;
  std::array<std::uint64_t, kRareWords> rare_ids_{};
  std::vector<std::uint32_t> sparse_offsets_;
  std::vector<std::uint8_t> sparse_data_;
  Slab dense_;
  std::size_t dense_columns_ = 0;
  std::size_t words_per_column_ = 0;
  std::size_t file_count_ = 0;
  std::size_t indexed_files_ = 0;
  std::vector<std::uint64_t> partial_;
  std::unique_ptr<BigramFilter> skip_index_;
};

struct BuildOptions {
  Slab::Mapper map_slab = &Slab::map_system;  // tests inject refusals
  // Open files ahead (with their reading started) from the first file on; otherwise only once a read
  // waited for the disk. Tests take the path with files in memory.
  bool open_ahead = false;
};

// Builds the filter (with its skip index attached) over `files`, whose paths are relative to `base_path`
// in `store`. None when the build failed (logged). See the header comment.
std::optional<BigramFilter> build_bigram_index(std::span<FileItem> files, std::string_view base_path,
                                               PathStoreView store, ThreadPool& pool, BuildOptions options = {});

// The LEB128 gap that starts at `bytes[i]` of a sparse column's gap list; `i` moves past it (to the end at
// the latest, when the last gap is cut short).
inline std::uint64_t next_gap(std::span<const std::uint8_t> bytes, std::size_t& i) {
  std::uint64_t gap = 0;
  unsigned shift = 0;
  while (i < bytes.size()) {
    const std::uint8_t b = bytes[i++];
    gap |= std::uint64_t{b & 0x7Fu} << shift;
    shift += 7;
    if (!(b & 0x80)) break;
  }
  return gap;
}

// The LEB128 gap list of the file ids set in `words`, or none when it would not be shorter than the words.
std::optional<std::vector<std::uint8_t>> encode_sparse_column(std::span<const std::uint64_t> words,
                                                              std::size_t count);

// Frees the calling thread's build scratch (made again on next use).
void clear_thread_scratch();
// Queues `clear_thread_scratch` on every thread of `pool` (without waiting) and runs it here.
void release_thread_buffers(ThreadPool& pool);

}  // namespace quarn_search::bigram
