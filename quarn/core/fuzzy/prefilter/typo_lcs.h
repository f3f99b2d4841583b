// The decision of the general typo prefilters as a bit-parallel longest common subsequence.
//
// The exact rule (at least n - k of the needle's n units occur in the haystack in needle order) is "the
// longest common subsequence of needle units and haystack positions is at least n - k", where unit i and
// position p are equal when the unit stands at p (unit_sources.h). For a needle of up to 64 units one word
// holds a column of the LCS table in its difference form (bit i clear = the LCS grows at unit i), and a
// haystack position updates it with four word operations:
//
//   U = V & M[p];  V = (V + U) | (V - U)      (LCS = number of clear bits among the low n)
//
// where M[p] has bit i set iff unit i stands at p. The LCS only grows, by at most one per position, so the
// scan stops as soon as it reaches n - k (pass) or can no longer reach it with the positions left (fail).
// That costs a table lookup and a handful of word operations per haystack byte, independent of k, where the
// level scan (typo_scan.h) does work per level and per hit.
//
// The window is the rule's own, computed only for haystacks that pass: `first` (lowest position holding one
// of units 0 .. k; an LCS of n - k units uses one of them, so there is one) by a forward walk, `end` by
// end_search.
//
// M[p] comes from a per-thread table from haystack byte to unit bits, rebuilt only when the needle differs
// from the one it was built for (its units are compared on every call, so a kind that changed, a copy or
// another kind on the same thread never sees a stale table). Character units of more than one byte are found
// through their lead byte and then compared whole, in either case form. Needles of more than 64 units, and
// character tables holding a length outside 1 to 4, are left to the level scan.
//
// Nothing here allocates (the tables are static per-thread storage).
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "quarn/core/fuzzy/kinds.h"

namespace quarn_search::neo_plinket {

inline constexpr std::size_t kLcsMaxUnits = 64;

// Runs the bit-parallel LCS over positions 0 .. len-1 with mask_at(p) = M[p]. Returns `first` when the LCS
// reaches n - k, nothing otherwise. Requires 0 <= k < n <= 64.
//
// The pass/fail tests are made after every 8 positions (and per position in the last 7): a pass inside a
// group is still a pass at its end, and a fail only gets more certain, so the outcome is the same. `first`
// is found afterwards, only for a haystack that passes.
template <typename MaskAt>
inline std::optional<std::uint64_t> lcs_first_if_passes(MaskAt&& mask_at, std::size_t len, std::size_t n,
                                                        std::size_t k) {
  const std::uint64_t low = n == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
  const std::uint64_t head = k + 1 >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << (k + 1)) - 1;
  // `missing` = units not in the LCS so far (set bits of V among the low n). Pass at missing <= k; fail once
  // missing > k + positions left.
  if (n > k + len) return std::nullopt;
  std::uint64_t v = ~std::uint64_t{0};
  auto step = [&](std::size_t p) {
    const std::uint64_t u = v & mask_at(p);
    v = (v + u) | (v - u);
  };
  auto passed = [&] {
    for (std::size_t p = 0;; ++p) {
      if ((mask_at(p) & head) != 0) return std::optional<std::uint64_t>{p};
    }
  };
  std::size_t p = 0;
  for (; len - p >= 8; p += 8) {
    step(p);
    step(p + 1);
    step(p + 2);
    step(p + 3);
    step(p + 4);
    step(p + 5);
    step(p + 6);
    step(p + 7);
    const std::size_t missing = static_cast<std::size_t>(std::popcount(v & low));
    if (missing <= k) return passed();
    if (missing > k + (len - 8 - p)) return std::nullopt;
  }
  for (; p < len; ++p) {
    step(p);
    const std::size_t missing = static_cast<std::size_t>(std::popcount(v & low));
    if (missing <= k) return passed();
    if (missing > k + (len - 1 - p)) return std::nullopt;
  }
  return std::nullopt;
}

// Byte units: bit i of masks[b] iff needle byte i or its case partner is b. `pairs` is the copy of the
// needle's pair entries the table was built from (compared whole on every call: one memcmp).
struct ByteLcsTable {
  std::size_t n = 0;
  std::array<PairEntry, kLcsMaxUnits> pairs{};
  std::array<std::uint64_t, 256> masks{};
};

// The calling thread's table for `pairs` (n <= 64).
inline const ByteLcsTable& byte_lcs_table(const std::vector<PairEntry>& pairs) {
  thread_local ByteLcsTable t;
  const std::size_t n = pairs.size();
  if (t.n == n && std::memcmp(t.pairs.data(), pairs.data(), n * sizeof(PairEntry)) == 0) return t;
  for (std::size_t i = 0; i < t.n; ++i) t.masks[t.pairs[i].own.bytes[0]] = t.masks[t.pairs[i].variant.bytes[0]] = 0;
  t.n = n;
  for (std::size_t i = 0; i < n; ++i) {
    t.pairs[i] = pairs[i];
    t.masks[pairs[i].own.bytes[0]] |= std::uint64_t{1} << i;
    t.masks[pairs[i].variant.bytes[0]] |= std::uint64_t{1} << i;
  }
  return t;
}

// The byte-rule decision and `first`; nothing when the needle has more than 64 units (use the level scan).
// Requires k < n and len >= 1.
struct LcsOutcome {
  bool handled = false;                 // false: not decided here
  std::optional<std::uint64_t> first;   // set iff the haystack passes
};

inline LcsOutcome byte_lcs_decide(const std::vector<PairEntry>& pairs, const std::uint8_t* hay, std::size_t len,
                                  std::size_t k) {
  const std::size_t n = pairs.size();
  if (n > kLcsMaxUnits) return {};
  const ByteLcsTable& t = byte_lcs_table(pairs);
  const std::uint64_t* masks = t.masks.data();
  return {true, lcs_first_if_passes([&](std::size_t p) { return masks[hay[p]]; }, len, n, k)};
}

// Character units, per lead byte b: `single` = units of one byte whose either form is b; `lead` = longer
// units whose either form starts with b (confirmed by a whole-form compare at the position).
struct CharLcsEntry {
  std::uint64_t single = 0;
  std::uint64_t lead = 0;
};
struct CharLcsTable {
  std::size_t n = 0;
  std::array<CaseChar, kLcsMaxUnits> chars{};
  std::array<CharLcsEntry, 256> by_byte{};
};

inline bool char_lcs_table_usable(const std::vector<CaseChar>& chars) {
  if (chars.size() > kLcsMaxUnits) return false;
  for (const CaseChar& c : chars) {
    if (c.length < 1 || c.length > 4) return false;
  }
  return true;
}

// The calling thread's table for `chars` (usable ones only).
inline const CharLcsTable& char_lcs_table(const std::vector<CaseChar>& chars) {
  thread_local CharLcsTable t;
  const std::size_t n = chars.size();
  if (t.n == n && std::memcmp(t.chars.data(), chars.data(), n * sizeof(CaseChar)) == 0) return t;
  for (std::size_t i = 0; i < t.n; ++i) {
    const CaseChar& c = t.chars[i];
    t.by_byte[c.own[0]] = t.by_byte[c.variant[0]] = CharLcsEntry{};
  }
  t.n = n;
  for (std::size_t i = 0; i < n; ++i) {
    const CaseChar& c = chars[i];
    t.chars[i] = c;
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (c.length == 1) {
      t.by_byte[c.own[0]].single |= bit;
      t.by_byte[c.variant[0]].single |= bit;
    } else {
      t.by_byte[c.own[0]].lead |= bit;
      t.by_byte[c.variant[0]].lead |= bit;
    }
  }
  return t;
}

inline LcsOutcome char_lcs_decide(const std::vector<CaseChar>& chars, const std::uint8_t* hay, std::size_t len,
                                  std::size_t k) {
  const std::size_t n = chars.size();
  if (!char_lcs_table_usable(chars)) return {};
  const CharLcsTable& t = char_lcs_table(chars);
  auto mask_at = [&](std::size_t p) {
    const CharLcsEntry& e = t.by_byte[hay[p]];
    std::uint64_t m = e.single;
    std::uint64_t cand = e.lead;
    while (cand != 0) {
      const unsigned i = static_cast<unsigned>(std::countr_zero(cand));
      cand &= cand - 1;
      const CaseChar& c = t.chars[i];
      const std::size_t L = c.length;
      if (len - p < L) continue;
      if (std::memcmp(hay + p, c.own, L) == 0 || std::memcmp(hay + p, c.variant, L) == 0) {
        m |= std::uint64_t{1} << i;
      }
    }
    return m;
  };
  return {true, lcs_first_if_passes(mask_at, len, n, k)};
}

}  // namespace quarn_search::neo_plinket
