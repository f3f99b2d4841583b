#include "quarn/core/bigram/bigram_filter.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include "platform/fs/fs.h"
#include "platform/io/io.h"
#include "platform/io/read_ahead.h"
#include "platform/mapping/memory_map.h"
#include "platform/mapping/page_size.h"
#include "quarn/core/grep/open_beneath.h"
#include "quarn/core/index/constraints.h"
#include "quarn/core/log/logger.h"
#include "quarn/core/walk/nul_scan.h"

namespace quarn_search::bigram {

namespace {

std::size_t round_to_page(std::size_t bytes) {
  const std::size_t p = platform::mapping::page_size();
  return (bytes + p - 1) / p * p;
}

// The bytes a pair can hold after normalising: the 69 printable bytes that are not uppercase letters,
// numbered in byte order ("symbols"). The build's columns are the 69 x 69 pairs of symbols, column
// (a, b) = a x 69 + b, in the same order as the bigram ids, so a file's pairs go into its row as whole
// masks, with no look-up and no shared access per pair.
constexpr std::size_t kSymbols = 69;
constexpr std::size_t kBuildColumns = kSymbols * kSymbols;
static_assert(kBuildColumns <= kMaxColumns);

// Symbol + 1 of a raw byte (0: the byte takes part in no pair).
constexpr std::array<std::uint8_t, 256> kSymbolOf = [] {
  std::array<std::uint8_t, 256> t{};
  std::uint8_t next = 1;
  for (unsigned b = 0x20; b < 0x7F; ++b)
    if (normalise(static_cast<std::uint8_t>(b)) == b) t[b] = next++;
  for (unsigned b = 0; b < 256; ++b) t[b] = t[normalise(static_cast<std::uint8_t>(b))];
  return t;
}();
static_assert(kSymbolOf['~'] == kSymbols && kSymbolOf['A'] == kSymbolOf['a'] && kSymbolOf[0] == 0);

// The bigram id of build column `c`.
constexpr std::array<std::uint16_t, kBuildColumns> kIdOfColumn = [] {
  std::array<std::uint8_t, kSymbols> byte{};
  for (unsigned b = 0x20; b < 0x7F; ++b)
    if (kSymbolOf[b] && normalise(static_cast<std::uint8_t>(b)) == b) byte[kSymbolOf[b] - 1] = static_cast<std::uint8_t>(b);
  std::array<std::uint16_t, kBuildColumns> t{};
  for (std::size_t c = 0; c < kBuildColumns; ++c) t[c] = bigram_id(byte[c / kSymbols], byte[c % kSymbols]);
  return t;
}();

// One kind's bits of the chunk being indexed, kept per file: a row of one bit per build column (600 bytes
// that stay in the nearest cache while the file is marked), turned into per-column words once per chunk.
struct ChunkBits {
  static constexpr std::size_t kRowWords = (kBuildColumns + 63) / 64;
  static constexpr std::size_t kChunkRowWords = kChunkFiles * kRowWords;
  std::vector<std::uint64_t> rows;  // kChunkFiles rows of kRowWords words: bit c of a row = build column c
};

// Per-thread scratch of the build, kept between chunks.
struct Scratch {
  std::vector<char> read;
  ChunkBits chunk_bigrams;
  ChunkBits chunk_skips;
  // Presence of the raw byte pairs of a large file, one byte per pair at first byte x 256 + second: plain
  // stores, no read-modify-write chain and no normalisation per input byte. A pair of the current file
  // holds `stamp`, so nothing is cleared between files (only when the stamp wraps). Only the printable
  // block (both bytes in 0x20..0x7F) is ever read back; the rest takes stores that nothing reads.
  std::array<std::uint8_t, 65536> raw_bigrams{};
  std::array<std::uint8_t, 65536> raw_skips{};
  std::uint8_t stamp = 0;
};

thread_local std::unique_ptr<Scratch> t_scratch;

Scratch& scratch() {
  if (!t_scratch) t_scratch = std::make_unique<Scratch>();
  return *t_scratch;
}

}  // namespace

// --- Slab ---

void* Slab::map_system(std::size_t bytes) {
  // Every chunk writes a few words into each column: huge pages take the page faults of the build down
  // from one per 4 KiB of touched columns to one per 2 MiB.
  return platform::mapping::map_anonymous(round_to_page(bytes), true);
}

Slab::Slab(Slab&& o) noexcept : words_(o.words_), mapped_bytes_(o.mapped_bytes_) {
  o.words_ = nullptr;
  o.mapped_bytes_ = 0;
}

Slab& Slab::operator=(Slab&& o) noexcept {
  if (this != &o) {
    this->~Slab();
    words_ = o.words_;
    mapped_bytes_ = o.mapped_bytes_;
    o.words_ = nullptr;
    o.mapped_bytes_ = 0;
  }
  return *this;
}

Slab::~Slab() {
  if (words_ && mapped_bytes_) platform::mapping::unmap(words_, mapped_bytes_);
  words_ = nullptr;
  mapped_bytes_ = 0;
}

// --- BigramFilter ---

BigramFilter::BigramFilter() { lookup_.fill(kNoColumn); }

std::vector<std::uint64_t> BigramFilter::column_files(std::uint16_t id) const {
  std::vector<std::uint64_t> out;
  const std::uint16_t v = lookup_[id];
  if (v == kNoColumn) return out;
  if (v < dense_columns_) {
    auto col = dense_column(v);
    return {col.begin(), col.end()};
  }
  out.assign(words_per_column_, 0);
  std::uint64_t file = 0;
  auto bytes = sparse_column(v - dense_columns_);
  for (std::size_t i = 0; i < bytes.size();) {
    file += next_gap(bytes, i);
    if (file / 64 < out.size()) out[file / 64] |= std::uint64_t{1} << (file % 64);
  }
  return out;
}

std::size_t BigramFilter::memory_bytes() const {
  std::size_t n = sizeof(*this) + sparse_offsets_.size() * 4 + sparse_data_.size() +
                  dense_columns_ * words_per_column_ * 8 + partial_.size() * 8;
  if (skip_index_) n += skip_index_->memory_bytes();
  return n;
}

// --- the builder ---

// Columns during the build are the pairs of symbols (column c holds the files with the bigram of id
// kIdOfColumn[c]), in one mapping whose untouched pages cost nothing.
class BigramIndexBuilder {
 public:
  BigramIndexBuilder(std::size_t file_count, Slab::Mapper mapper)
      : words_per_column_((file_count + 63) / 64), file_count_(file_count), mapper_(mapper) {}

  // Makes the slab once; false when it is absent (refused).
  bool map_slab() {
    std::call_once(slab_once_, [&] {
      const std::size_t words = words_per_column_ * kBuildColumns;
      if (words_per_column_ != 0 && words > SIZE_MAX / 8 / kBuildColumns) {
        refuse(SIZE_MAX);
        return;
      }
      const std::size_t bytes = words * 8;
      void* p = bytes ? mapper_(bytes) : nullptr;
      if (!p) {
        refuse(bytes);
        return;
      }
      slab_ = Slab(static_cast<std::uint64_t*>(p), round_to_page(bytes));
    });
    return static_cast<bool>(slab_);
  }

  bool has_slab() const { return static_cast<bool>(slab_); }
  std::uint64_t* column(std::size_t c) { return slab_.words() + c * words_per_column_; }
  std::size_t words_per_column() const { return words_per_column_; }
  void add_indexed(std::size_t n) { indexed_files_.fetch_add(n, std::memory_order_relaxed); }
  // Notes that columns 64 x `block` + c, for each bit c of `columns`, have a file.
  void add_present(std::size_t block, std::uint64_t columns) {
    if (columns) present_[block].fetch_or(columns, std::memory_order_relaxed);
  }

  BigramFilter compress_in_pool(bool skip, unsigned min_percent, ThreadPool& pool);

 private:
  void refuse(std::size_t bytes) {
    QLOG_WARN(kLogTarget, "bigram slab allocation refused by the OS; content index disabled", {{"bytes", bytes}});
  }

  std::once_flag slab_once_;
  Slab slab_;
  std::array<std::atomic<std::uint64_t>, ChunkBits::kRowWords> present_{};
  std::size_t words_per_column_;
  std::size_t file_count_;
  std::atomic<std::size_t> indexed_files_{0};
  Slab::Mapper mapper_;
};

std::optional<std::vector<std::uint8_t>> encode_sparse_column(std::span<const std::uint64_t> words,
                                                              std::size_t count) {
  const std::size_t dense_bytes = words.size() * 8;
  if (count >= dense_bytes) return std::nullopt;
  // Written into the thread's buffer first (a gap takes at most 10 bytes past the last check), then copied
  // out at its length: no growth check per byte.
  thread_local std::vector<std::uint8_t> buffer;
  if (buffer.size() < dense_bytes + 16) buffer.resize(dense_bytes + 16);
  std::uint8_t* out = buffer.data();
  std::uint8_t* const limit = buffer.data() + dense_bytes;
  std::uint64_t previous = 0;
  for (std::size_t w = 0; w < words.size(); ++w) {
    std::uint64_t bits = words[w];
    while (bits) {
      const std::uint64_t file = w * 64 + static_cast<unsigned>(std::countr_zero(bits));
      bits &= bits - 1;
      std::uint64_t gap = file - previous;
      previous = file;
      while (gap >= 0x80) {
        *out++ = static_cast<std::uint8_t>(gap | 0x80);
        gap >>= 7;
      }
      *out++ = static_cast<std::uint8_t>(gap);
      if (out >= limit) return std::nullopt;
    }
  }
  return std::vector<std::uint8_t>(buffer.data(), out);
}

BigramFilter BigramIndexBuilder::compress_in_pool(bool skip, unsigned min_percent, ThreadPool& pool) {
  BigramFilter f;
  f.words_per_column_ = words_per_column_;
  f.file_count_ = file_count_;
  f.indexed_files_ = indexed_files_.load(std::memory_order_relaxed);
  if (!slab_) return f;
  const std::size_t indexed = f.indexed_files_;
  const std::size_t wpc = words_per_column_;

  struct Kept {
    std::uint16_t id;
    std::uint16_t column;
    std::size_t count;
  };
  // Every column with a file, in column order (which is id order), with its count.
  struct Present {
    std::uint16_t column;
    std::size_t count;
  };
  std::vector<Present> present;
  for (std::size_t block = 0; block < present_.size(); ++block) {
    for (std::uint64_t bits = present_[block].load(std::memory_order_relaxed); bits; bits &= bits - 1)
      present.push_back({static_cast<std::uint16_t>(block * 64 + static_cast<std::size_t>(std::countr_zero(bits))), 0});
  }
  auto count_column = [&](Present& p) {
    const std::uint64_t* words = column(p.column);
    std::size_t count = 0;
    for (std::size_t w = 0; w < wpc; ++w) count += static_cast<std::size_t>(std::popcount(words[w]));
    p.count = count;
  };
  if (present.size() * wpc >= 65536) {
    pool.parallel_for(present.size(), 64, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) count_column(present[i]);
    });
  } else {
    for (Present& p : present) count_column(p);
  }
  std::vector<Kept> kept;
  for (const Present& p : present) {
    if (!(p.count * 10 < indexed * 9)) continue;
    if (skip && !(p.count * 100 >= indexed * min_percent)) continue;
    kept.push_back({kIdOfColumn[p.column], p.column, p.count});
  }
  if (!skip) {
    for (const Kept& k : kept)
      if (k.count * 4 < wpc * 8) f.rare_ids_[k.id / 64] |= std::uint64_t{1} << (k.id % 64);
  }

  std::vector<std::optional<std::vector<std::uint8_t>>> encoded(kept.size());
  auto encode = [&](std::size_t i) {
    encoded[i] = encode_sparse_column(std::span<const std::uint64_t>(column(kept[i].column), wpc), kept[i].count);
  };
  if (kept.size() * wpc >= 65536) {
    pool.parallel_for(kept.size(), 16, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) encode(i);
    });
  } else {
    for (std::size_t i = 0; i < kept.size(); ++i) encode(i);
  }

  // The kept columns are placed in id order, without the gaps of the others: moving them within the slab
  // would hold it at its full size until the end, so the dense ones are copied to a new mapping.
  const std::size_t dense_count =
      static_cast<std::size_t>(std::count_if(encoded.begin(), encoded.end(), [](const auto& e) { return !e; }));
  Slab dense;
  if (dense_count > 0) {
    void* p = mapper_(dense_count * wpc * 8);
    if (!p) {
      refuse(dense_count * wpc * 8);
      BigramFilter disabled;
      disabled.words_per_column_ = wpc;
      disabled.file_count_ = file_count_;
      disabled.indexed_files_ = indexed;
      return disabled;
    }
    dense = Slab(static_cast<std::uint64_t*>(p), round_to_page(dense_count * wpc * 8));
  }
  // Where each kept column goes: its dense number, or the offset of its bytes among the sparse ones; then
  // the copies, side by side when there is much to copy.
  std::vector<std::size_t> place(kept.size());
  std::size_t g = 0;
  std::size_t sparse_bytes = 0;
  std::vector<std::uint16_t> sparse_ids;
  f.sparse_offsets_.push_back(0);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (!encoded[i]) {
      place[i] = g;
      f.lookup_[kept[i].id] = static_cast<std::uint16_t>(g);
      ++g;
    } else {
      place[i] = sparse_bytes;
      sparse_bytes += encoded[i]->size();
      f.sparse_offsets_.push_back(static_cast<std::uint32_t>(sparse_bytes));
      sparse_ids.push_back(kept[i].id);
    }
  }
  for (std::size_t j = 0; j < sparse_ids.size(); ++j) f.lookup_[sparse_ids[j]] = static_cast<std::uint16_t>(g + j);
  f.sparse_data_.resize(sparse_bytes);
  auto copy = [&](std::size_t i) {
    if (!encoded[i]) {
      std::memcpy(dense.words() + place[i] * wpc, column(kept[i].column), wpc * 8);
    } else if (!encoded[i]->empty()) {
      std::memcpy(f.sparse_data_.data() + place[i], encoded[i]->data(), encoded[i]->size());
    }
  };
  if (dense_count * wpc * 8 + sparse_bytes >= (std::size_t{1} << 20)) {
    pool.parallel_for(kept.size(), 32, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) copy(i);
    });
  } else {
    for (std::size_t i = 0; i < kept.size(); ++i) copy(i);
  }
  f.dense_columns_ = g;
  slab_ = Slab();
  f.dense_ = std::move(dense);
  return f;
}

namespace {

// A run of files of one chunk that one worker indexes (positions within the chunk), with an estimate of
// its cost. A chunk is one piece unless it holds far more bytes than the average, such as a folder of
// generated multi-megabyte headers: a single worker would then still be reading it long after the others
// ran out of work.
struct Piece {
  std::uint32_t chunk;
  std::uint32_t begin;
  std::uint32_t end;
  std::uint64_t weight;
};

// The rows of a chunk cut into several pieces: each piece marks the rows of its own files here, and the
// piece that ends last turns them into the chunk's column words.
struct SharedRows {
  std::vector<std::uint64_t> bigrams;
  std::vector<std::uint64_t> skips;
  std::atomic<std::uint32_t> pieces_left{0};
  std::atomic<std::size_t> indexed{0};
};

struct ChunkContext {
  std::span<FileItem> files;
  std::string_view base_path;
  int base_fd;
  PathStoreView store;
  BigramIndexBuilder* bigrams;
  BigramIndexBuilder* skips;
  std::vector<std::uint64_t>* partial;  // written by distinct chunks at distinct words
  std::vector<std::unique_ptr<SharedRows>>* shared_rows;  // per chunk; null for a chunk that is one piece
  bool open_ahead;  // from the first file on (tests), not only once a read waited for the disk
};

// The folder of the files a piece opens: a piece's files come in path order, so the files of one folder
// are neighbours, and each is opened by its name beneath its folder's descriptor. The kernel then resolves
// the folder's path once per folder, not each parent's name again for every file.
struct Folder {
  Folder() = default;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder() { drop(); }
  void drop() {
    if (fd >= 0) platform::fs::system().close(fd);
    fd = -1;
  }
  std::string path;  // relative to the base, without the final '/'; valid while `tried`
  bool tried = false;
  int fd = -1;  // below 0: the folder could not be opened, its files are opened beneath the base
};

int open_for_index(const ChunkContext& ctx, const FileItem& f, std::string& path, Folder& folder) {
  constraints::file_item_path(ctx.store, 0, f, path);
  if (ctx.base_fd >= 0) {
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash != 0 && slash + 1 < path.size()) {
      const std::string_view dir(path.data(), slash);
      if (!folder.tried || folder.path != dir) {
        folder.drop();
        folder.path.assign(dir);
        folder.tried = true;
        const int fd = platform::fs::system().open_directory_beneath(ctx.base_fd, folder.path.c_str());
        folder.fd = fd < 0 ? -1 : fd;
      }
      if (folder.fd >= 0) {
        const int fd = open_beneath(folder.fd, std::string_view(path).substr(slash + 1));
        if (fd >= 0) return fd;
      }
    }
    // Anything the folder's descriptor does not open (a link that leaves the folder but not the base, say)
    // is opened beneath the base, as every file once was: the same files open either way.
    return open_beneath(ctx.base_fd, path);
  }
  std::string absolute(ctx.base_path);
  if (!absolute.empty() && absolute.back() != '/') absolute.push_back('/');
  absolute.append(path);
  // Regular files only: -EINVAL is what the open says of anything else, which is no failure to report.
  const int fd = platform::fs::system().open_regular(platform::fs::kWorkingDirectory, absolute.c_str(), false);
  if (fd < 0) {
    if (fd != -EINVAL) QLOG_ERROR("quarn_search::types", "Failed to fopen file", {{"e", std::strerror(-fd)}});
    return -1;
  }
  return fd;
}

std::size_t read_prefix(int fd, std::vector<char>& buf, std::size_t want) {
  if (buf.size() < want) buf.resize(want);
  return platform::io::read_all(fd, std::span(buf.data(), want)).bytes;
}

// Transposes a 64 x 64 bit matrix in place: bit j of word i becomes bit i of word j.
void transpose64(std::uint64_t (&a)[64]) {
  std::uint64_t m = 0x00000000FFFFFFFFull;
  for (unsigned j = 32; j != 0; j >>= 1, m ^= m << j) {
    for (unsigned k = 0; k < 64; k = ((k | j) + 1) & ~j) {
      const std::uint64_t t = ((a[k] >> j) ^ a[k | j]) & m;
      a[k] ^= t << j;
      a[k | j] ^= t;
    }
  }
}

inline void set_column(std::uint64_t* row, std::size_t c) { row[c / 64] |= std::uint64_t{1} << (c % 64); }

// ORs `v` into `row` from bit `pos` on; the bits of `v` land below bit kBuildColumns.
inline void or_at(std::uint64_t* row, std::size_t pos, std::uint64_t v) {
  if (!v) return;
  const std::size_t w = pos / 64;
  const unsigned shift = pos % 64;
  row[w] |= v << shift;
  if (shift != 0 && (v >> (64 - shift)) != 0) row[w + 1] |= v >> (64 - shift);
}

// Marks every pair of bytes i and i+1 in `bigrams` and of bytes i and i+2 in `skips` with `stamp`, raw (not
// normalised), at first byte x 256 + second. Six positions per 8-byte load and no table lookup: a few
// shifts and two stores a byte, which is most of the build's processor time.
void mark_raw_pairs(const std::uint8_t* in, std::size_t n, std::uint8_t stamp, std::uint8_t* bigrams,
                    std::uint8_t* skips) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 6) {
    std::uint64_t w;
    std::memcpy(&w, in + i, 8);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    // Byte i + k is bits 56 - 8k .. 63 - 8k of w.
    for (unsigned k = 0; k < 6; ++k) {
      const auto three = static_cast<std::uint32_t>(w >> (40 - 8 * k));  // bytes i+k, i+k+1, i+k+2
      bigrams[(three >> 8) & 0xFFFF] = stamp;
      skips[((three >> 8) & 0xFF00) | (three & 0xFF)] = stamp;
    }
  }
  for (; i + 1 < n; ++i) {
    bigrams[in[i] * 256u + in[i + 1]] = stamp;
    if (i + 2 < n) skips[in[i] * 256u + in[i + 2]] = stamp;
  }
}

// The 96 bytes of `row` from 0x20 (one byte per second byte 0x20..0x7F) as a bit mask of those equal to
// `stamp`: bit j of `lo` (j < 64) or of `hi` (j - 64) for byte 0x20 + j.
inline void row_mask(const std::uint8_t* row, std::uint8_t stamp, std::uint64_t& lo, std::uint64_t& hi) {
  const std::uint8_t* p = row + 0x20;
#if defined(__SSE2__)
  const __m128i want = _mm_set1_epi8(static_cast<char>(stamp));
  std::uint64_t m[6];
  for (unsigned v = 0; v < 6; ++v) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * v));
    m[v] = static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, want)));
  }
  lo = m[0] | m[1] << 16 | m[2] << 32 | m[3] << 48;
  hi = m[4] | m[5] << 16;
#else
  std::uint64_t bits[2] = {0, 0};
  for (unsigned j = 0; j < 96; ++j) bits[j / 64] |= std::uint64_t{p[j] == stamp} << (j % 64);
  lo = bits[0];
  hi = bits[1];
#endif
}

// Sets in `row` (one bit per build column) every normalised pair that holds `stamp` in the raw table.
// Normalising: a printable byte stands for its ASCII lowercase; 0x7F and every byte outside 0x20..0x7E take
// no part. The 69 columns of one first symbol are consecutive, so each one's mask goes in with two ORs.
void set_present_ids(const std::uint8_t* table, std::uint8_t stamp, std::uint64_t* row) {
  constexpr std::uint64_t kUpperLo = 0x3FFFFFFull << 33;  // 'A'..'Z' as bits of `lo` (0x41 - 0x20 = 33)
  std::uint64_t lo[95], hi[95];
  for (unsigned a = 0x20; a < 0x7F; ++a) row_mask(table + a * 256, stamp, lo[a - 0x20], hi[a - 0x20]);
  for (unsigned a = 'A'; a <= 'Z'; ++a) {
    lo[a + 32 - 0x20] |= lo[a - 0x20];
    hi[a + 32 - 0x20] |= hi[a - 0x20];
  }
  for (unsigned a = 0x20; a < 0x7F; ++a) {
    if (a >= 'A' && a <= 'Z') continue;
    std::uint64_t l = lo[a - 0x20], h = hi[a - 0x20];
    // Second bytes 'A'..'Z' (bits 33..58) count as 'a'..'z' (bits 65..90); 0x7F (bit 95) is none.
    h |= ((l & kUpperLo) >> 33) << 1;
    h &= (std::uint64_t{1} << 31) - 1;
    // As symbols: 0x20..0x40 are 0..32, 0x5B..0x5F 33..37, 0x60..0x7E 38..68.
    const std::uint64_t low = (l & ((std::uint64_t{1} << 33) - 1)) | (l >> 59) << 33 | h << 38;
    const std::size_t base = (kSymbolOf[a] - 1) * kSymbols;
    or_at(row, base, low);
    or_at(row, base + 64, h >> 26);
  }
}

// The stamp for the next large file; when it wraps, the tables are cleared so no old stamp can match.
std::uint8_t next_stamp(Scratch& s) {
  if (++s.stamp == 0) {
    s.raw_bigrams.fill(0);
    s.raw_skips.fill(0);
    s.stamp = 1;
  }
  return s.stamp;
}

// The next files of a piece, opened with their reading started, once the piece's files come from the disk:
// while one file is read and marked, the disk fetches the next ones. Slot y % kDepth holds file y's
// descriptor. Off while the files are in memory, where it would only add a system call per file.
struct OpenAhead {
  static constexpr unsigned kDepth = 16;
  OpenAhead() { fds.fill(kEmpty); }
  OpenAhead(const OpenAhead&) = delete;
  OpenAhead& operator=(const OpenAhead&) = delete;
  ~OpenAhead() {
    for (int fd : fds)
      if (fd >= 0) platform::fs::system().close(fd);
  }
  // Keeps the result of opening file `x` ahead (a descriptor, or below 0 when the open failed).
  void put(unsigned x, int fd) {
    if (fds[x % kDepth] >= 0) platform::fs::system().close(fds[x % kDepth]);  // a file passed over since it was opened
    fds[x % kDepth] = fd < 0 ? kFailed : fd;
    of[x % kDepth] = x;
  }
  // Whether file `x` was opened ahead; `fd` is then its descriptor (below 0 when the open failed).
  bool take(unsigned x, int& fd) {
    const unsigned slot = x % kDepth;
    if (fds[slot] == kEmpty || of[slot] != x) return false;
    fd = fds[slot] == kFailed ? -1 : fds[slot];
    fds[slot] = kEmpty;
    return true;
  }
  static constexpr int kEmpty = -1;
  static constexpr int kFailed = -2;
  bool on = false;
  unsigned next = 0;  // the files below it were opened ahead or passed
  std::array<int, kDepth> fds;
  std::array<unsigned, kDepth> of{};
};

// Marks the pairs of files [begin, end) of chunk `chunk_number` into the chunk's rows (`bigram_rows`,
// `skip_rows`: row x belongs to file x of the chunk); the number of files indexed.
std::size_t mark_files(const ChunkContext& ctx, Scratch& s, std::size_t chunk_number, unsigned begin, unsigned end,
                       std::uint64_t* bigram_rows, std::uint64_t* skip_rows) {
  const std::size_t first = chunk_number * kChunkFiles;
  std::size_t indexed = 0;
  std::string path;
  auto wanted = [](const FileItem& f) { return !f.is_binary() && f.size != 0; };
  auto prefix = [](const FileItem& f) { return static_cast<std::size_t>(std::min<std::uint64_t>(f.size, kMaxReadBytes)); };
  OpenAhead ahead;
  ahead.on = ctx.open_ahead;
  Folder folder;
  for (unsigned x = begin; x < end; ++x) {
    FileItem& f = ctx.files[first + x];
    if (!wanted(f)) continue;
    if (ahead.on) {
      for (ahead.next = std::max(ahead.next, x + 1); ahead.next < end && ahead.next < x + OpenAhead::kDepth; ++ahead.next) {
        const FileItem& g = ctx.files[first + ahead.next];
        if (!wanted(g)) continue;
        const int fd = open_for_index(ctx, g, path, folder);
        if (fd >= 0) platform::io::read_ahead(fd, 0, prefix(g));
        ahead.put(ahead.next, fd);
      }
    }
    int fd = -1;
    if (!ahead.take(x, fd)) fd = open_for_index(ctx, f, path, folder);
    if (fd < 0) continue;
    const std::size_t want = prefix(f);
    const auto started = std::chrono::steady_clock::now();
    const std::size_t got = read_prefix(fd, s.read, want);
    platform::fs::system().close(fd);
    // A read that waited for the disk (far longer than copying from memory takes) turns opening ahead on.
    if (!ahead.on && std::chrono::steady_clock::now() - started > std::chrono::microseconds(50 + got / 1000)) ahead.on = true;
    if (got == 0) continue;
    if (walk::has_nul({s.read.data(), got})) {
      f.flags.fetch_or(file_flags::kBinary, std::memory_order_acq_rel);
      continue;
    }
    f.flags.fetch_and(static_cast<std::uint8_t>(~file_flags::kBinary), std::memory_order_acq_rel);
    if (got < 2) continue;
    if (f.size > kMaxReadBytes) {
      const std::size_t id = first + x;
      (*ctx.partial)[id / 64] |= std::uint64_t{1} << (id % 64);
    }
    const auto* in = reinterpret_cast<const std::uint8_t*>(s.read.data());
    std::uint64_t* bigram_row = bigram_rows + x * ChunkBits::kRowWords;
    std::uint64_t* skip_row = skip_rows + x * ChunkBits::kRowWords;
    if (got < 1024) {
      // Symbols + 1: 0 takes part in no pair.
      unsigned q = kSymbolOf[in[0]], p = kSymbolOf[in[1]];
      if (q && p) set_column(bigram_row, (q - 1) * kSymbols + p - 1);
      for (std::size_t i = 2; i < got; ++i) {
        const unsigned c = kSymbolOf[in[i]];
        if (c) {
          if (p) set_column(bigram_row, (p - 1) * kSymbols + c - 1);
          if (q) set_column(skip_row, (q - 1) * kSymbols + c - 1);
        }
        q = p;
        p = c;
      }
    } else {
      const std::uint8_t stamp = next_stamp(s);
      mark_raw_pairs(in, got, stamp, s.raw_bigrams.data(), s.raw_skips.data());
      set_present_ids(s.raw_bigrams.data(), stamp, bigram_row);
      set_present_ids(s.raw_skips.data(), stamp, skip_row);
    }
    ++indexed;
  }
  return indexed;
}

// Turns the rows of a chunk whose files are all marked into its words of each column.
void store_chunk(const ChunkContext& ctx, std::size_t chunk_number, const std::uint64_t* bigram_rows,
                 const std::uint64_t* skip_rows, std::size_t indexed) {
  if (indexed == 0) return;
  const bool have_bigrams = ctx.bigrams->map_slab();
  const bool have_skips = ctx.skips->map_slab();
  if (!have_bigrams || !have_skips) return;
  const std::size_t n = std::min(kChunkFiles, ctx.files.size() - chunk_number * kChunkFiles);
  const std::size_t words = (n + 63) / 64;
  // Each block of 64 files x 64 columns is transposed into one word of each of its columns; blocks without
  // a bit leave the (zero-filled) slab untouched.
  auto copy = [&](BigramIndexBuilder& b, const std::uint64_t* rows) {
    std::uint64_t block[64];
    for (std::size_t w = 0; w < words; ++w) {
      for (std::size_t cb = 0; cb < ChunkBits::kRowWords; ++cb) {
        std::uint64_t any = 0;
        for (std::size_t r = 0; r < 64; ++r) {
          block[r] = rows[(w * 64 + r) * ChunkBits::kRowWords + cb];
          any |= block[r];
        }
        if (!any) continue;
        transpose64(block);
        std::uint64_t present = 0;
        for (std::size_t c = 0; c < 64 && cb * 64 + c < kBuildColumns; ++c) {
          if (block[c]) {
            b.column(cb * 64 + c)[chunk_number * kChunkWords + w] = block[c];
            present |= std::uint64_t{1} << c;
          }
        }
        b.add_present(cb, present);
      }
    }
    b.add_indexed(indexed);
  };
  copy(*ctx.bigrams, bigram_rows);
  copy(*ctx.skips, skip_rows);
}

void index_piece(const Piece& piece, const ChunkContext& ctx) {
  Scratch& s = scratch();
  SharedRows* shared = (*ctx.shared_rows)[piece.chunk].get();
  if (!shared) {
    s.chunk_bigrams.rows.assign(ChunkBits::kChunkRowWords, 0);
    s.chunk_skips.rows.assign(ChunkBits::kChunkRowWords, 0);
    const std::size_t indexed = mark_files(ctx, s, piece.chunk, piece.begin, piece.end, s.chunk_bigrams.rows.data(),
                                           s.chunk_skips.rows.data());
    store_chunk(ctx, piece.chunk, s.chunk_bigrams.rows.data(), s.chunk_skips.rows.data(), indexed);
    return;
  }
  const std::size_t indexed =
      mark_files(ctx, s, piece.chunk, piece.begin, piece.end, shared->bigrams.data(), shared->skips.data());
  shared->indexed.fetch_add(indexed, std::memory_order_relaxed);
  // The last piece of the chunk sees every other piece's rows (acquire-release on the count).
  if (shared->pieces_left.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  store_chunk(ctx, piece.chunk, shared->bigrams.data(), shared->skips.data(),
              shared->indexed.load(std::memory_order_relaxed));
  shared->bigrams = {};
  shared->skips = {};
}

// What indexing a file costs, in bytes of content: its prefix that is read and marked, plus the opening and
// closing, worth about as much as marking a few kilobytes.
std::uint64_t file_weight(const FileItem& f) {
  if (f.is_binary() || f.size == 0) return 0;
  return std::min<std::uint64_t>(f.size, kMaxReadBytes) + 4096;
}

// Cuts the chunks into pieces of about equal cost where a chunk costs far more than its share, and orders
// the pieces costliest first, so that the workers, each taking the next piece as it frees up, end close
// together. `shared_rows` gets the rows of every chunk that was cut.
std::vector<Piece> plan_pieces(std::span<const FileItem> files, std::size_t workers,
                               std::vector<std::unique_ptr<SharedRows>>& shared_rows) {
  const std::size_t chunks = (files.size() + kChunkFiles - 1) / kChunkFiles;
  shared_rows.clear();
  shared_rows.resize(chunks);
  std::uint64_t total = 0;
  for (const FileItem& f : files) total += file_weight(f);
  const std::uint64_t target = std::max<std::uint64_t>(total / (std::max<std::size_t>(workers, 1) * 16), 1 << 20);
  std::vector<Piece> pieces;
  pieces.reserve(chunks);
  for (std::size_t c = 0; c < chunks; ++c) {
    const std::size_t first = c * kChunkFiles;
    const auto n = static_cast<std::uint32_t>(std::min(kChunkFiles, files.size() - first));
    std::uint64_t weight = 0;
    for (std::uint32_t x = 0; x < n; ++x) weight += file_weight(files[first + x]);
    if (weight <= target + target / 2) {
      pieces.push_back({static_cast<std::uint32_t>(c), 0, n, weight});
      continue;
    }
    const std::size_t before = pieces.size();
    std::uint32_t begin = 0;
    std::uint64_t run = 0;
    for (std::uint32_t x = 0; x < n; ++x) {
      run += file_weight(files[first + x]);
      if (run >= target || x + 1 == n) {
        pieces.push_back({static_cast<std::uint32_t>(c), begin, x + 1, run});
        begin = x + 1;
        run = 0;
      }
    }
    if (pieces.size() - before > 1) {
      auto rows = std::make_unique<SharedRows>();
      rows->bigrams.assign(ChunkBits::kChunkRowWords, 0);
      rows->skips.assign(ChunkBits::kChunkRowWords, 0);
      rows->pieces_left.store(static_cast<std::uint32_t>(pieces.size() - before), std::memory_order_relaxed);
      shared_rows[c] = std::move(rows);
    }
  }
  std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.weight > b.weight; });
  return pieces;
}

}  // namespace

std::optional<BigramFilter> build_bigram_index(std::span<FileItem> files, std::string_view base_path,
                                               PathStoreView store, ThreadPool& pool, BuildOptions options) {
  try {
    auto bigrams = std::make_unique<BigramIndexBuilder>(files.size(), options.map_slab);
    auto skips = std::make_unique<BigramIndexBuilder>(files.size(), options.map_slab);
    const int base_fd = base_path.size() < kMaxPathBytes ? open_base_dir(base_path) : -1;
    std::vector<std::uint64_t> partial((files.size() + 63) / 64, 0);
    std::vector<std::unique_ptr<SharedRows>> shared_rows;
    ChunkContext ctx{files, base_path, base_fd, store, bigrams.get(), skips.get(), &partial, &shared_rows,
                     options.open_ahead};
    const std::size_t workers = pool.thread_count();
    const std::vector<Piece> pieces = plan_pieces(files, workers, shared_rows);
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < pieces.size();) index_piece(pieces[i], ctx);
    };
    try {
      pool.scope([&](ThreadPool::Scope& all) {
        for (std::size_t w = 1; w < workers; ++w) all.spawn(work);
        work();
      });
    } catch (...) {
      if (base_fd >= 0) platform::fs::system().close(base_fd);
      throw;
    }
    if (base_fd >= 0) platform::fs::system().close(base_fd);
    // The two compressions share nothing: side by side they take the time of the longer one.
    std::optional<BigramFilter> compressed;
    std::unique_ptr<BigramFilter> skip;
    pool.scope([&](ThreadPool::Scope& both) {
      both.spawn([&] { compressed.emplace(bigrams->compress_in_pool(false, 0, pool)); });
      both.spawn([&] { skip = std::make_unique<BigramFilter>(skips->compress_in_pool(true, kSkipMinPercent, pool)); });
    });
    BigramFilter main = std::move(*compressed);
    main.set_skip_index(std::move(skip));
    if (std::any_of(partial.begin(), partial.end(), [](std::uint64_t w) { return w != 0; }))
      main.set_partial_files(std::move(partial));
    return main;
  } catch (const std::exception& e) {
    QLOG_ERROR(kLogTarget, "bigram index build failed", {{"error", e.what()}});
  } catch (...) {
    QLOG_ERROR(kLogTarget, "bigram index build failed", {{"error", "unknown"}});
  }
  return std::nullopt;
}

void clear_thread_scratch() { t_scratch.reset(); }

void release_thread_buffers(ThreadPool& pool) {
  pool.broadcast([](std::size_t) { clear_thread_scratch(); });
  clear_thread_scratch();
}

}  // namespace quarn_search::bigram
