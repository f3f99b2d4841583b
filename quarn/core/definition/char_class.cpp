#include "quarn/core/definition/char_class.h"

#include "common/simd/backends.h"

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

constexpr common::simd::Block16 table_block(bool high) {
  common::simd::Block16 b{};
  for (unsigned i = 0; i < 16; ++i) b.bytes[i] = high ? kHighBits[i] : low_entry(i);
  return b;
}
constexpr common::simd::Block16 kLowTable = table_block(false);
constexpr common::simd::Block16 kHighTable = table_block(true);

}  // namespace

std::size_t ident_run_end_scalar(const unsigned char* text, std::size_t pos,
                                 std::size_t len) noexcept {
  while (pos < len && is_ident_char(text[pos])) ++pos;
  return pos;
}

std::size_t ident_run_end(const unsigned char* text, std::size_t pos, std::size_t len) noexcept {
  using Ops = common::simd::Native::Ops<std::uint8_t>;
  const Ops::V low_table = Ops::load(kLowTable);
  const Ops::V high_table = Ops::load(kHighTable);
  const Ops::V nibble = Ops::splat(0x0F);
  const Ops::V zero = Ops::zero();
  // Whole 16-byte blocks only: the tail is finished byte by byte so nothing past `len` is read.
  while (len - pos >= 16) {
    const Ops::V v = Ops::load_bytes(text + pos);
    const Ops::V lo = Ops::lookup16(low_table, Ops::and_(v, nibble));
    const Ops::V hi = Ops::lookup16(high_table, Ops::shift_right<4>(v));
    const std::uint32_t stop = Ops::mask_bits(Ops::eq(Ops::and_(lo, hi), zero));
    if (stop != 0) return pos + static_cast<std::size_t>(__builtin_ctz(stop));
    pos += 16;
  }
  return ident_run_end_scalar(text, pos, len);
}

}  // namespace quarn_search::definition
