// Where the needle's units stand in one block of 16 start positions: the per-block test every typo
// prefilter is written against.
//
// A source is positioned on a block with begin_block(o) and then answers mask(i): the lanes j of the block
// (bit j) such that needle unit i stands at haystack position o + j. Byte rules: the byte at o + j equals
// the needle byte or its case partner. Character rules: the L bytes from o + j equal the character's UTF-8
// form, or all L equal its case variant's form (the two forms are never mixed), and o + j + L <= length.
// No lane past the haystack's end is ever set.
//
// A source reads the kind's tables and the haystack; it holds a few cached vectors of the current block and
// is used by one call on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quarn/core/fuzzy/internal_error.h"
#include "quarn/core/fuzzy/kinds.h"
#include "quarn/core/fuzzy/prefilter/lane_masks.h"

namespace quarn_search::neo_plinket {

inline constexpr std::string_view kBadCharLength = "needle character length outside 1 to 4";

template <typename Backend>
class ByteUnitSource {
  using B = lanes::ByteOps<Backend>;

 public:
  ByteUnitSource(const std::vector<PairEntry>& pairs, const std::uint8_t* hay, std::size_t len)
      : pairs_(pairs), hay_(hay), len_(len) {}

  std::size_t count() const { return pairs_.size(); }
  std::size_t length(std::size_t) const { return 1; }

  void begin_block(std::size_t o) {
    block_ = B::load16(hay_, len_, o);
    valid_ = lanes::below(len_ - o) & lanes::kAll16;
  }
  std::uint32_t mask(std::size_t i) const { return B::pair_mask(block_, pairs_[i]) & valid_; }

 private:
  const std::vector<PairEntry>& pairs_;
  const std::uint8_t* hay_;
  std::size_t len_;
  typename B::V block_{};
  std::uint32_t valid_ = 0;
};

template <typename Backend>
class CharUnitSource {
  using B = lanes::ByteOps<Backend>;
  using V = typename B::V;

 public:
  CharUnitSource(const std::vector<CaseChar>& chars, const std::uint8_t* hay, std::size_t len)
      : chars_(chars), hay_(hay), len_(len) {}

  std::size_t count() const { return chars_.size(); }
  std::size_t length(std::size_t i) const { return chars_[i].length; }

  void begin_block(std::size_t o) {
    o_ = o;
    loaded_ = 0;
  }

  // Whole-form occurrences of character i in the block. The last byte is compared first, for all 16
  // candidate starts at once; the leading bytes only while a candidate is left.
  std::uint32_t mask(std::size_t i) {
    const CaseChar& c = chars_[i];
    const std::size_t L = c.length;
    if (L < 1 || L > 4) internal_error(kBadCharLength);
    if (o_ + L > len_) return 0;
    const std::uint32_t valid = lanes::below(len_ - (o_ + L - 1)) & lanes::kAll16;
    const V& last = at(L - 1);
    std::uint32_t own = B::eq_mask(last, c.own[L - 1]) & valid;
    for (std::size_t d = L - 1; own != 0 && d-- > 0;) own &= B::eq_mask(at(d), c.own[d]);
    if (same_forms(c)) return own;
    std::uint32_t var = B::eq_mask(last, c.variant[L - 1]) & valid;
    for (std::size_t d = L - 1; var != 0 && d-- > 0;) var &= B::eq_mask(at(d), c.variant[d]);
    return own | var;
  }

  // Starts whose last byte is the last byte of either form and whose leading bytes are the leading bytes
  // of either form, the two tests made apart (so a sequence may mix the forms). Used only by the end search
  // of the zero-typo character prefilter.
  std::uint32_t mixed_mask(std::size_t i) {
    const CaseChar& c = chars_[i];
    const std::size_t L = c.length;
    if (L < 1 || L > 4) internal_error(kBadCharLength);
    if (o_ + L > len_) return 0;
    const std::uint32_t valid = lanes::below(len_ - (o_ + L - 1)) & lanes::kAll16;
    const V& last = at(L - 1);
    std::uint32_t m = (B::eq_mask(last, c.own[L - 1]) | B::eq_mask(last, c.variant[L - 1])) & valid;
    if (m == 0 || L == 1) return m;
    std::uint32_t own = m, var = m;
    for (std::size_t d = L - 1; own != 0 && d-- > 0;) own &= B::eq_mask(at(d), c.own[d]);
    for (std::size_t d = L - 1; var != 0 && d-- > 0;) var &= B::eq_mask(at(d), c.variant[d]);
    return own | var;
  }

 private:
  static bool same_forms(const CaseChar& c) {
    return c.own[0] == c.variant[0] && c.own[1] == c.variant[1] && c.own[2] == c.variant[2] &&
           c.own[3] == c.variant[3];
  }
  // The 16 bytes from o + d, read at most once per block (a character of length L reads d = L - 1 first,
  // which is the same vector as the leading-byte read of a longer character).
  const V& at(std::size_t d) {
    if ((loaded_ & (1u << d)) == 0) {
      vec_[d] = B::load16(hay_, len_, o_ + d);
      loaded_ |= 1u << d;
    }
    return vec_[d];
  }

  const std::vector<CaseChar>& chars_;
  const std::uint8_t* hay_;
  std::size_t len_;
  std::size_t o_ = 0;
  unsigned loaded_ = 0;
  V vec_[4]{};
};

}  // namespace quarn_search::neo_plinket
