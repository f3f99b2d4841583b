/*
 * Computes BLAKE3 digests incrementally. Hasher::update gathers input into blocks, chains the
 * blocks of a chunk through compress, and hands each finished chunk's chaining value to
 * push_chunk_cv, which merges equal-sized subtrees on a stack. finalize turns the buffered block
 * into an Output and folds the stack into it from the top down, and only the last node is
 * compressed with the root flag. For that reason update holds back a full block until more input
 * arrives: the block might still belong to the root.
 */
#include "common/blake3/blake3.h"

#include <algorithm>
#include <cstring>

#include "common/hex/hex.h"

#if defined(__SSE4_1__)
#include <smmintrin.h>
#include <tmmintrin.h>
#endif

namespace common::blake3 {
namespace {

using Words8 = std::array<std::uint32_t, 8>;
using Words16 = std::array<std::uint32_t, 16>;

constexpr Words8 kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                        0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::array<std::uint8_t, 16> kPermutation = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

// The flags are separate bits and are combined with OR. An input that fits in one block is start,
// end and root at once: 1 | 2 | 8 = 11.
constexpr std::uint32_t kChunkStart = 1;
constexpr std::uint32_t kChunkEnd = 2;
constexpr std::uint32_t kParent = 4;
constexpr std::uint32_t kRoot = 8;

constexpr std::size_t kChunkLen = 1024;

// n must stay within 1 to 31, since n = 0 would shift by 32, which is undefined for a 32-bit
// value.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void g(Words16& s, int a, int b, int c, int d, std::uint32_t mx, std::uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

// Message word order of each round: the permutation applied round after round, fixed in a table.
constexpr auto kSchedule = [] {
  std::array<std::array<std::uint8_t, 16>, 7> sched{};
  for (std::uint8_t i = 0; i < 16; ++i) sched[0][i] = i;
  for (int r = 1; r < 7; ++r) {
    // Each round permutes the previous round's order. Round 1 starts with word 2, and round 2
    // starts with sched[1][2], which is word 3.
    for (int i = 0; i < 16; ++i) sched[r][i] = sched[r - 1][kPermutation[i]];
  }
  return sched;
}();

#if defined(__SSE4_1__)
inline __m128i rotr_v(__m128i x, int n) { return _mm_or_si128(_mm_srli_epi32(x, n), _mm_slli_epi32(x, 32 - n)); }
// Lanes are little-endian, so swapping the byte pairs of a lane rotates it by 16: 0xAABBCCDD
// becomes 0xCCDDAABB.
inline __m128i rotr16_v(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}
// Moving each lane's lowest byte to the top rotates it right by 8: 0xAABBCCDD becomes 0xDDAABBCC.
inline __m128i rotr8_v(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
}

// The four G functions of a half round at once: one state row per register.
inline void g4(__m128i& a, __m128i& b, __m128i& c, __m128i& d, __m128i mx, __m128i my) {
  a = _mm_add_epi32(_mm_add_epi32(a, b), mx);
  d = rotr16_v(_mm_xor_si128(d, a));
  c = _mm_add_epi32(c, d);
  b = rotr_v(_mm_xor_si128(b, c), 12);
  a = _mm_add_epi32(_mm_add_epi32(a, b), my);
  d = rotr8_v(_mm_xor_si128(d, a));
  c = _mm_add_epi32(c, d);
  b = rotr_v(_mm_xor_si128(b, c), 7);
}
#endif

// The vector and scalar paths must give identical words, so a change to one needs the same change
// in the other. The first eight words of the result are the chaining value.
Words16 compress(const Words8& cv, const Words16& block, std::uint64_t counter, std::uint32_t block_len,
                 std::uint32_t flags) {
#if defined(__SSE4_1__)
  const auto w = [&](std::uint8_t i) { return static_cast<int>(block[i]); };
  __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv.data()));
  __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv.data() + 4));
  __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kIv.data()));
  __m128i r3 = _mm_setr_epi32(static_cast<int>(counter), static_cast<int>(counter >> 32),
                              static_cast<int>(block_len), static_cast<int>(flags));
  for (const auto& o : kSchedule) {
    // The four column steps run side by side. Even schedule positions supply the first message
    // word of each step and odd positions the second, matching the scalar calls.
    g4(r0, r1, r2, r3, _mm_setr_epi32(w(o[0]), w(o[2]), w(o[4]), w(o[6])),
       _mm_setr_epi32(w(o[1]), w(o[3]), w(o[5]), w(o[7])));
    // Diagonals: rotate rows 1 to 3 so that each diagonal lines up in one lane.
    r1 = _mm_shuffle_epi32(r1, 0x39);
    // 0x39 reorders lanes 0,1,2,3 to 1,2,3,0, 0x4E to 2,3,0,1 and 0x93 to 3,0,1,2. Lane 0 then
    // holds state words 0, 5, 10 and 15, the first diagonal of the scalar path.
    r2 = _mm_shuffle_epi32(r2, 0x4E);
    r3 = _mm_shuffle_epi32(r3, 0x93);
    g4(r0, r1, r2, r3, _mm_setr_epi32(w(o[8]), w(o[10]), w(o[12]), w(o[14])),
       _mm_setr_epi32(w(o[9]), w(o[11]), w(o[13]), w(o[15])));
    // Undoes the rotation, with 0x39 and 0x93 trading places, so that the next round finds its
    // columns aligned again.
    r1 = _mm_shuffle_epi32(r1, 0x93);
    r2 = _mm_shuffle_epi32(r2, 0x4E);
    r3 = _mm_shuffle_epi32(r3, 0x39);
  }
  Words16 s;
  auto* out = reinterpret_cast<__m128i*>(s.data());
  _mm_storeu_si128(out, _mm_xor_si128(r0, r2));
  _mm_storeu_si128(out + 1, _mm_xor_si128(r1, r3));
  _mm_storeu_si128(out + 2, _mm_xor_si128(r2, _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv.data()))));
  _mm_storeu_si128(out + 3, _mm_xor_si128(r3, _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv.data() + 4))));
  return s;
#else
  Words16 s = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
               kIv[0], kIv[1], kIv[2], kIv[3],
               static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter >> 32), block_len, flags};
  for (const auto& o : kSchedule) {
    g(s, 0, 4, 8, 12, block[o[0]], block[o[1]]);
    g(s, 1, 5, 9, 13, block[o[2]], block[o[3]]);
    g(s, 2, 6, 10, 14, block[o[4]], block[o[5]]);
    g(s, 3, 7, 11, 15, block[o[6]], block[o[7]]);
    g(s, 0, 5, 10, 15, block[o[8]], block[o[9]]);
    g(s, 1, 6, 11, 12, block[o[10]], block[o[11]]);
    g(s, 2, 7, 8, 13, block[o[12]], block[o[13]]);
    g(s, 3, 4, 9, 14, block[o[14]], block[o[15]]);
  }
  for (int i = 0; i < 8; ++i) {
    // The low half needs s[i + 8] as the rounds left it, so this has to run before the next line
    // mixes cv into that word.
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
#endif
}

Words8 first8(const Words16& w) {
  Words8 out;
  std::memcpy(out.data(), w.data(), sizeof out);
  return out;
}

// Reads exactly 64 bytes as little-endian words whatever the host's byte order: 01 02 03 04
// becomes 0x04030201.
Words16 load_block(const std::uint8_t* bytes) {
  Words16 w;
  for (int i = 0; i < 16; ++i) {
    const std::uint8_t* p = bytes + 4 * i;
    w[i] = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
  }
  return w;
}

// A node whose compression is deferred: it becomes either a chaining value or, at the top, the root.
struct Output {
  Words8 cv;
  Words16 block;
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  Words8 chaining_value() const { return first8(compress(cv, block, counter, block_len, flags)); }
  Digest root() const {
    // The counter is 0 for any root: parents carry 0, and a chunk is the root only when it is the
    // first and sole one.
    const Words16 w = compress(cv, block, 0, block_len, flags | kRoot);
    Digest out;
    for (std::size_t i = 0; i < 8; ++i) {
      out[4 * i] = static_cast<std::uint8_t>(w[i]);
      out[4 * i + 1] = static_cast<std::uint8_t>(w[i] >> 8);
      out[4 * i + 2] = static_cast<std::uint8_t>(w[i] >> 16);
      out[4 * i + 3] = static_cast<std::uint8_t>(w[i] >> 24);
    }
    return out;
  }
};

Output parent_output(const Words8& left, const Words8& right) {
  Words16 block;
  std::memcpy(block.data(), left.data(), 32);
  std::memcpy(block.data() + 8, right.data(), 32);
  return Output{kIv, block, 0, 64, kParent};
}

}  // namespace

Hasher::Hasher() noexcept : chunk_cv_(kIv) {}

// total_chunks includes the chunk being added and must not be 0, or the loop would never meet a
// set bit. With 4 (binary 100) it merges twice, first with chunk 3 and then with the pair of
// chunks 1 and 2. With 3 (binary 11) it just pushes.
void Hasher::push_chunk_cv(const std::array<std::uint32_t, 8>& chunk_cv, std::uint64_t total_chunks) noexcept {
  // Each trailing zero bit of the chunk count closes one complete subtree.
  Words8 cv = chunk_cv;
  while ((total_chunks & 1) == 0) {
    // The popped entry covers earlier input, so it has to be the left child.
    cv = parent_output(stack_[--stack_len_], cv).chaining_value();
    total_chunks >>= 1;
  }
  stack_[stack_len_++] = cv;
}

void Hasher::update(const void* data, std::size_t len) noexcept {
  const auto* in = static_cast<const std::uint8_t*>(data);
  while (len > 0) {
    // A full block is compressed only once more input shows it is not the chunk's last one.
    if (block_len_ == kBlockLen) {
      // 1024 / 64 - 1 = 15 blocks are already compressed, so the buffered one is the chunk's
      // sixteenth and last.
      if (blocks_compressed_ == kChunkLen / kBlockLen - 1) {
        const Output out{chunk_cv_, load_block(block_.data()), chunk_counter_, kBlockLen, kChunkEnd};
        // More input is waiting here, so this chunk cannot be the root. After exactly 1024 bytes
        // nothing has been pushed yet, and finalize can still make the chunk the root.
        push_chunk_cv(out.chaining_value(), chunk_counter_ + 1);
        ++chunk_counter_;
        chunk_cv_ = kIv;
        blocks_compressed_ = 0;
      } else {
        const std::uint32_t flags = blocks_compressed_ == 0 ? kChunkStart : 0;
        chunk_cv_ = first8(compress(chunk_cv_, load_block(block_.data()), chunk_counter_, kBlockLen, flags));
        ++blocks_compressed_;
      }
      block_len_ = 0;
    }
    // A full buffer was emptied above, so take is at least 1 and the loop always advances.
    const std::size_t take = std::min(kBlockLen - block_len_, len);
    std::memcpy(block_.data() + block_len_, in, take);
    block_len_ = static_cast<std::uint8_t>(block_len_ + take);
    in += take;
    len -= take;
  }
}

Digest Hasher::finalize() const noexcept {
  // The unused tail is zero, and block_len_ goes into the compression, so padding differs from
  // real zero bytes. Only locals change, which lets a caller continue with update afterwards.
  std::array<std::uint8_t, kBlockLen> padded{};
  std::memcpy(padded.data(), block_.data(), block_len_);
  const std::uint32_t flags = (blocks_compressed_ == 0 ? kChunkStart : 0) | kChunkEnd;
  Output out{chunk_cv_, load_block(padded.data()), chunk_counter_, block_len_, flags};
  // The newest and smallest subtree joins first. With four chunks the stack holds the pair 1-2 and
  // then chunk 3: chunk 4 joins chunk 3, and the result joins the pair. With an empty stack the
  // chunk itself becomes the root.
  for (std::size_t i = stack_len_; i > 0; --i) out = parent_output(stack_[i - 1], out.chaining_value());
  return out.root();
}

// With len 0 the data pointer is not read, and the digest comes from a single zero block of length
// 0.
Digest hash(const void* data, std::size_t len) noexcept {
  Hasher h;
  h.update(data, len);
  return h.finalize();
}

std::string to_hex(const Digest& digest) {
  return common::hex::encode(digest);
}

}  // namespace common::blake3
