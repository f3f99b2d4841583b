#include "quarn/core/definition/char_class.h"

#include <tmmintrin.h>

namespace quarn_search::definition {
namespace {

// Identifier bytes split by high nibble into six groups of low nibbles; a byte is an identifier
// byte exactly when the group bit of its high nibble is set in the entry of its low nibble.
//   bit 0: "$"            (high 2, low 4)
//   bit 1: digits         (high 3, low 0-9)
//   bit 2: A-O and a-o    (high 4 and 6, low 1-15)
//   bit 3: P-Z and "_"    (high 5, low 0-10 and 15)
//   bit 4: p-z            (high 7, low 0-10)
//   bit 5: 0x80-0xFF      (high 8-15, any low)
constexpr unsigned char low_entry(unsigned low) {
  unsigned char bits = 0x20;
  if (low == 4) bits |= 0x01;
  if (low <= 9) bits |= 0x02;
  if (low >= 1) bits |= 0x04;
  if (low <= 10 || low == 15) bits |= 0x08;
  if (low <= 10) bits |= 0x10;
  return bits;
}

constexpr unsigned char kHighBits[16] = {0, 0, 0x01, 0x02, 0x04, 0x08, 0x04, 0x10,
                                         0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20};

constexpr bool tables_agree_with_classes() {
  for (unsigned b = 0; b < 256; ++b) {
    const bool table = (low_entry(b & 15) & kHighBits[b >> 4]) != 0;
    if (table != is_ident_char(static_cast<unsigned char>(b))) return false;
  }
  return true;
}
static_assert(tables_agree_with_classes());

}  // namespace

std::size_t ident_run_end_scalar(const unsigned char* text, std::size_t pos,
                                 std::size_t len) noexcept {
  while (pos < len && is_ident_char(text[pos])) ++pos;
  return pos;
}

std::size_t ident_run_end(const unsigned char* text, std::size_t pos, std::size_t len) noexcept {
  const __m128i low_table = _mm_setr_epi8(
      static_cast<char>(low_entry(0)), static_cast<char>(low_entry(1)),
      static_cast<char>(low_entry(2)), static_cast<char>(low_entry(3)),
      static_cast<char>(low_entry(4)), static_cast<char>(low_entry(5)),
      static_cast<char>(low_entry(6)), static_cast<char>(low_entry(7)),
      static_cast<char>(low_entry(8)), static_cast<char>(low_entry(9)),
      static_cast<char>(low_entry(10)), static_cast<char>(low_entry(11)),
      static_cast<char>(low_entry(12)), static_cast<char>(low_entry(13)),
      static_cast<char>(low_entry(14)), static_cast<char>(low_entry(15)));
  const __m128i high_table = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kHighBits));
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i zero = _mm_setzero_si128();
  // Whole 16-byte blocks only: the tail is finished byte by byte so nothing past `len` is read.
  while (len - pos >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + pos));
    const __m128i lo = _mm_shuffle_epi8(low_table, _mm_and_si128(v, nibble));
    const __m128i hi = _mm_shuffle_epi8(high_table, _mm_and_si128(_mm_srli_epi16(v, 4), nibble));
    const unsigned stop =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(lo, hi), zero)));
    if (stop != 0) return pos + static_cast<std::size_t>(__builtin_ctz(stop));
    pos += 16;
  }
  return ident_run_end_scalar(text, pos, len);
}

}  // namespace quarn_search::definition
