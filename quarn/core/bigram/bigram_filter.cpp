#include "quarn/core/bigram/bigram_filter.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include "platform/fs/fs.h"
#include "platform/io/io.h"
#include "platform/mapping/memory_map.h"
#include "quarn/core/grep/open_beneath.h"
#include "quarn/core/index/constraints.h"
#include "quarn/core/log/logger.h"
#include "quarn/core/walk/nul_scan.h"

namespace quarn_search::bigram {

namespace {

std::size_t page_size() {
  static const std::size_t size = [] {
    const long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<std::size_t>(p) : std::size_t{4096};
  }();
  return size;
}

std::size_t round_to_page(std::size_t bytes) {
  const std::size_t p = page_size();
  return (bytes + p - 1) / p * p;
}

// One kind's bits of the chunk being indexed and the thread's copy of the builder's column table, so that
// marking a pair costs no shared access once its column is known. The bits are kept per file (a row of
// column bits, a few hundred bytes that stay in the nearest cache while the file is marked) and turned into
// per-column words once per chunk.
struct ChunkBits {
  static constexpr std::uint16_t kNone = kNoColumn - 1;  // no column left for the id (the table is full)
  static constexpr std::size_t kRowWords = (kMaxColumns + 63) / 64;
  std::vector<std::uint64_t> rows;  // kChunkFiles rows of kRowWords words: bit c of a row = column c
  std::array<std::uint16_t, kBigramIds> columns;
};

// Per-thread scratch of the build, kept between chunks.
struct Scratch {
  std::vector<char> read;
  ChunkBits chunk_bigrams;
  ChunkBits chunk_skips;
  std::array<std::uint64_t, 256> seen_bigrams{};
  std::array<std::uint64_t, 256> seen_skips{};
  // Presence of the raw byte pairs of a large file, one byte per pair at first byte x 256 + second: plain
  // stores, no read-modify-write chain and no normalisation per input byte. A pair of the current file
  // holds `stamp`, so nothing is cleared between files (only when the stamp wraps). Only the printable
  // block (both bytes in 0x20..0x7F) is ever read back; the rest takes stores that nothing reads.
  std::array<std::uint8_t, 65536> raw_bigrams{};
  std::array<std::uint8_t, 65536> raw_skips{};
  std::uint8_t stamp = 0;
};

constexpr std::array<std::uint8_t, 256> kNormalised = [] {
  std::array<std::uint8_t, 256> t{};
  for (unsigned b = 0; b < 256; ++b) t[b] = normalise(static_cast<std::uint8_t>(b));
  return t;
}();

thread_local std::unique_ptr<Scratch> t_scratch;

Scratch& scratch() {
  if (!t_scratch) t_scratch = std::make_unique<Scratch>();
  return *t_scratch;
}

bool test_and_set(std::array<std::uint64_t, 256>& bits, unsigned pair) {
  const std::uint64_t mask = std::uint64_t{1} << (pair % 64);
  if (bits[pair / 64] & mask) return false;
  bits[pair / 64] |= mask;
  return true;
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

class BigramIndexBuilder {
 public:
  BigramIndexBuilder(std::size_t file_count, Slab::Mapper mapper)
      : words_per_column_((file_count + 63) / 64), file_count_(file_count), mapper_(mapper) {
    for (auto& e : lookup_) e.store(kNoColumn, std::memory_order_relaxed);
  }

  std::uint16_t assign_column(std::uint16_t id) {
    const std::uint16_t v = lookup_[id].load(std::memory_order_acquire);
    if (v != kNoColumn) return v;
    std::lock_guard l(column_lock_);  // std::system_error on failure: caught by the build
    const std::uint16_t again = lookup_[id].load(std::memory_order_relaxed);
    if (again != kNoColumn) return again;
    if (columns_used_ >= kMaxColumns) return kNoColumn;
    const auto c = static_cast<std::uint16_t>(columns_used_++);
    lookup_[id].store(c, std::memory_order_release);
    return c;
  }

  // A snapshot of the column table: entries set since may read as unset (`assign_column` then finds them).
  void copy_lookup(std::array<std::uint16_t, kBigramIds>& out) const {
    for (std::size_t i = 0; i < kBigramIds; ++i) out[i] = lookup_[i].load(std::memory_order_relaxed);
  }

  std::size_t columns_used() {
    std::lock_guard l(column_lock_);
    return columns_used_;
  }

  // Makes the slab once; false when it is absent (refused).
  bool map_slab() {
    std::call_once(slab_once_, [&] {
      const std::size_t words = words_per_column_ * kMaxColumns;
      if (words_per_column_ != 0 && words > SIZE_MAX / 8 / kMaxColumns) {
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

  BigramFilter compress_in_pool(bool skip, unsigned min_percent, ThreadPool& pool);

 private:
  void refuse(std::size_t bytes) {
    QLOG_WARN(kLogTarget, "bigram slab allocation refused by the OS; content index disabled", {{"bytes", bytes}});
  }

  std::array<std::atomic<std::uint16_t>, kBigramIds> lookup_;
  std::mutex column_lock_;
  std::size_t columns_used_ = 0;
  std::once_flag slab_once_;
  Slab slab_;
  std::size_t words_per_column_;
  std::size_t file_count_;
  std::atomic<std::size_t> indexed_files_{0};
  Slab::Mapper mapper_;
};

std::optional<std::vector<std::uint8_t>> encode_sparse_column(std::span<const std::uint64_t> words,
                                                              std::size_t count) {
  const std::size_t dense_bytes = words.size() * 8;
  if (count >= dense_bytes) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(count + 8);
  std::uint64_t previous = 0;
  for (std::size_t w = 0; w < words.size(); ++w) {
    std::uint64_t bits = words[w];
    while (bits) {
      const std::uint64_t file = w * 64 + static_cast<unsigned>(std::countr_zero(bits));
      bits &= bits - 1;
      std::uint64_t gap = file - previous;
      previous = file;
      do {
        std::uint8_t b = gap & 0x7F;
        gap >>= 7;
        if (gap) b |= 0x80;
        out.push_back(b);
      } while (gap);
      if (out.size() >= dense_bytes) return std::nullopt;
    }
  }
  return out;
}

BigramFilter BigramIndexBuilder::compress_in_pool(bool skip, unsigned min_percent, ThreadPool& pool) {
  BigramFilter f;
  f.words_per_column_ = words_per_column_;
  f.file_count_ = file_count_;
  f.indexed_files_ = indexed_files_.load(std::memory_order_relaxed);
  if (!slab_) return f;
  const std::size_t used = columns_used();
  const std::size_t indexed = f.indexed_files_;
  const std::size_t wpc = words_per_column_;

  struct Kept {
    std::uint16_t id;
    std::uint16_t column;
    std::size_t count;
  };
  std::vector<Kept> kept;
  for (std::size_t id = 0; id < kBigramIds; ++id) {
    const std::uint16_t c = lookup_[id].load(std::memory_order_relaxed);
    if (c >= used) continue;
    const std::uint64_t* words = column(c);
    std::size_t count = 0;
    for (std::size_t w = 0; w < wpc; ++w) count += static_cast<std::size_t>(std::popcount(words[w]));
    if (!(count * 10 < indexed * 9)) continue;
    if (skip && !(count * 100 >= indexed * min_percent)) continue;
    kept.push_back({static_cast<std::uint16_t>(id), c, count});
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

  // Columns were numbered in order of first sight, kept ones are placed in id order: moving them within
  // the slab could overwrite a column before it is moved, so the dense ones are copied to a new mapping.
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
  std::size_t g = 0;
  std::vector<std::uint16_t> sparse_ids;
  f.sparse_offsets_.push_back(0);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (!encoded[i]) {
      std::memcpy(dense.words() + g * wpc, column(kept[i].column), wpc * 8);
      f.lookup_[kept[i].id] = static_cast<std::uint16_t>(g);
      ++g;
    } else {
      f.sparse_data_.insert(f.sparse_data_.end(), encoded[i]->begin(), encoded[i]->end());
      f.sparse_offsets_.push_back(static_cast<std::uint32_t>(f.sparse_data_.size()));
      sparse_ids.push_back(kept[i].id);
    }
  }
  for (std::size_t j = 0; j < sparse_ids.size(); ++j) f.lookup_[sparse_ids[j]] = static_cast<std::uint16_t>(g + j);
  f.dense_columns_ = g;
  slab_ = Slab();
  f.dense_ = std::move(dense);
  return f;
}

namespace {

struct ChunkContext {
  std::span<FileItem> files;
  std::string_view base_path;
  int base_fd;
  PathStoreView store;
  BigramIndexBuilder* bigrams;
  BigramIndexBuilder* skips;
  std::vector<std::uint64_t>* partial;  // written by distinct chunks at distinct words
};

int open_for_index(const ChunkContext& ctx, const FileItem& f, std::string& path) {
  constraints::file_item_path(ctx.store, 0, f, path);
  if (ctx.base_fd >= 0) return open_beneath(ctx.base_fd, path);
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

void start_chunk(ChunkBits& bits, const BigramIndexBuilder& b) {
  bits.rows.assign(kChunkFiles * ChunkBits::kRowWords, 0);
  b.copy_lookup(bits.columns);
}

inline __attribute__((always_inline)) void add_id(BigramIndexBuilder& b, ChunkBits& bits, std::uint16_t id, unsigned x) {
  std::uint16_t column = bits.columns[id];
  if (column >= kMaxColumns) {
    if (column == ChunkBits::kNone) return;
    column = b.assign_column(id);
    bits.columns[id] = column == kNoColumn ? ChunkBits::kNone : column;
    if (column == kNoColumn) return;
  }
  bits.rows[x * ChunkBits::kRowWords + column / 64] |= std::uint64_t{1} << (column % 64);
}

void add_pair(BigramIndexBuilder& b, ChunkBits& bits, std::uint8_t p, std::uint8_t c, unsigned x) {
  add_id(b, bits, bigram_id(p, c), x);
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

// Calls `f` with the bigram id of every normalised pair that holds `stamp` in the raw table, in increasing
// id order. Normalising: a printable byte stands for its ASCII lowercase; 0x7F and every byte outside
// 0x20..0x7E take no part.
template <class F>
void for_each_present_id(const std::uint8_t* table, std::uint8_t stamp, F&& f) {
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
    l &= ~kUpperLo;
    h &= (std::uint64_t{1} << 31) - 1;
    const auto base = static_cast<std::uint16_t>((a - 32) * 95);
    while (l) {
      f(static_cast<std::uint16_t>(base + std::countr_zero(l)));
      l &= l - 1;
    }
    while (h) {
      f(static_cast<std::uint16_t>(base + 64 + std::countr_zero(h)));
      h &= h - 1;
    }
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

void index_file_chunk(std::size_t chunk_number, const ChunkContext& ctx) {
  Scratch& s = scratch();
  start_chunk(s.chunk_bigrams, *ctx.bigrams);
  start_chunk(s.chunk_skips, *ctx.skips);
  const std::size_t first = chunk_number * kChunkFiles;
  const std::size_t n = std::min(kChunkFiles, ctx.files.size() - first);
  std::size_t indexed = 0;
  std::string path;
  for (unsigned x = 0; x < n; ++x) {
    FileItem& f = ctx.files[first + x];
    if (f.is_binary() || f.size == 0) continue;
    const int fd = open_for_index(ctx, f, path);
    if (fd < 0) continue;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(f.size, kMaxReadBytes));
    const std::size_t got = read_prefix(fd, s.read, want);
    platform::fs::system().close(fd);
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
    if (got < 1024) {
      s.seen_bigrams.fill(0);
      s.seen_skips.fill(0);
      std::uint8_t q = kNormalised[in[0]], p = kNormalised[in[1]];
      if (q && p && test_and_set(s.seen_bigrams, q * 128u + p)) add_pair(*ctx.bigrams, s.chunk_bigrams, q, p, x);
      for (std::size_t i = 2; i < got; ++i) {
        const std::uint8_t c = kNormalised[in[i]];
        if (c) {
          if (p && test_and_set(s.seen_bigrams, p * 128u + c)) add_pair(*ctx.bigrams, s.chunk_bigrams, p, c, x);
          if (q && test_and_set(s.seen_skips, q * 128u + c)) add_pair(*ctx.skips, s.chunk_skips, q, c, x);
        }
        q = p;
        p = c;
      }
    } else {
      const std::uint8_t stamp = next_stamp(s);
      mark_raw_pairs(in, got, stamp, s.raw_bigrams.data(), s.raw_skips.data());
      for_each_present_id(s.raw_bigrams.data(), stamp,
                          [&](std::uint16_t id) { add_id(*ctx.bigrams, s.chunk_bigrams, id, x); });
      for_each_present_id(s.raw_skips.data(), stamp,
                          [&](std::uint16_t id) { add_id(*ctx.skips, s.chunk_skips, id, x); });
    }
    ++indexed;
  }
  if (indexed == 0) return;
  const bool have_bigrams = ctx.bigrams->map_slab();
  const bool have_skips = ctx.skips->map_slab();
  if (!have_bigrams || !have_skips) return;
  const std::size_t words = (n + 63) / 64;
  // Each block of 64 files x 64 columns is transposed into one word of each of its columns; blocks without
  // a bit leave the (zero-filled) slab untouched.
  auto copy = [&](BigramIndexBuilder& b, const ChunkBits& chunk) {
    std::uint64_t block[64];
    for (std::size_t w = 0; w < words; ++w) {
      for (std::size_t cb = 0; cb < ChunkBits::kRowWords; ++cb) {
        std::uint64_t any = 0;
        for (std::size_t r = 0; r < 64; ++r) {
          block[r] = chunk.rows[(w * 64 + r) * ChunkBits::kRowWords + cb];
          any |= block[r];
        }
        if (!any) continue;
        transpose64(block);
        for (std::size_t c = 0; c < 64 && cb * 64 + c < kMaxColumns; ++c) {
          if (block[c]) b.column(cb * 64 + c)[chunk_number * kChunkWords + w] = block[c];
        }
      }
    }
    b.add_indexed(indexed);
  };
  copy(*ctx.bigrams, s.chunk_bigrams);
  copy(*ctx.skips, s.chunk_skips);
}

}  // namespace

std::optional<BigramFilter> build_bigram_index(std::span<FileItem> files, std::string_view base_path,
                                               PathStoreView store, ThreadPool& pool, BuildOptions options) {
  try {
    auto bigrams = std::make_unique<BigramIndexBuilder>(files.size(), options.map_slab);
    auto skips = std::make_unique<BigramIndexBuilder>(files.size(), options.map_slab);
    const int base_fd = base_path.size() < kMaxPathBytes ? open_base_dir(base_path) : -1;
    std::vector<std::uint64_t> partial((files.size() + 63) / 64, 0);
    ChunkContext ctx{files, base_path, base_fd, store, bigrams.get(), skips.get(), &partial};
    const std::size_t chunks = (files.size() + kChunkFiles - 1) / kChunkFiles;
    try {
      pool.parallel_for(chunks, 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t c = b; c < e; ++c) index_file_chunk(c, ctx);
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
