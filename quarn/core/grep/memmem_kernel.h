// The search kernels behind memmem.h, written once over the vector layer and instantiated with its native
// backend (production: SSE4.1 or NEON) and the scalar backend (test reference). Internal: include memmem.h
// instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "common/simd/backends.h"
#include "quarn/core/grep/memmem.h"

namespace quarn_search::simd_string_utils::kernel {

constexpr bool is_lower(std::uint8_t b) noexcept { return b >= 'a' && b <= 'z'; }
constexpr std::uint8_t fold(std::uint8_t b) noexcept { return b >= 'A' && b <= 'Z' ? b | 0x20 : b; }

// One filter byte: a haystack byte h passes when (h | or_mask) == value. Letters of the folding search get
// or_mask 0x20, which maps exactly their two cases onto the lowercase form.
struct ByteFilter {
  std::uint8_t or_mask = 0;
  std::uint8_t value = 0;
  bool passes(std::uint8_t h) const noexcept { return (h | or_mask) == value; }
};

template <bool Fold>
constexpr ByteFilter filter_for(std::uint8_t needle_byte) noexcept {
  if (Fold && is_lower(needle_byte)) return {0x20, needle_byte};
  return {0, needle_byte};
}

template <typename Backend, bool Fold>
struct Kernel {
  using Ops = typename Backend::template Ops<std::uint8_t>;
  using V = typename Ops::V;

  static std::uint32_t lanes_passing(V v, V or_mask, V value) noexcept {
    return Ops::mask_bits(Ops::eq(Ops::or_(v, or_mask), value));
  }

  // Haystack bytes [s, s + m) equal the needle (haystack folded first when folding).
  static bool verify(const std::uint8_t* h, std::size_t s, const std::uint8_t* nd, std::size_t m) noexcept {
    if constexpr (!Fold) {
      return std::memcmp(h + s, nd, m) == 0;
    } else {
      std::size_t i = 0;
      if (m >= 16) {
        const V bit = Ops::splat(0x20);
        for (; i + 16 <= m; i += 16) {
          const V v = Ops::load_bytes(h + s + i);
          const V folded = Ops::or_(v, Ops::and_(Ops::in_range(v, 'A', 'Z'), bit));
          if (Ops::mask_bits(Ops::eq(folded, Ops::load_bytes(nd + i))) != 0xFFFFu) return false;
        }
      }
      for (; i < m; ++i)
        if (fold(h[s + i]) != nd[i]) return false;
      return true;
    }
  }

  static std::optional<std::size_t> one_byte(const std::uint8_t* h, std::size_t n, std::uint8_t c) noexcept {
    const ByteFilter f = filter_for<Fold>(c);
    if (n < 16) {
      for (std::size_t i = 0; i < n; ++i)
        if (f.passes(h[i])) return i;
      return std::nullopt;
    }
    const V om = Ops::splat(f.or_mask), val = Ops::splat(f.value);
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
      const std::uint32_t m = lanes_passing(Ops::load_bytes(h + i), om, val) |
                              lanes_passing(Ops::load_bytes(h + i + 16), om, val) << 16;
      if (m) return i + static_cast<std::size_t>(__builtin_ctz(m));
    }
    for (; i + 16 <= n; i += 16) {
      if (const std::uint32_t m = lanes_passing(Ops::load_bytes(h + i), om, val)) {
        return i + static_cast<std::size_t>(__builtin_ctz(m));
      }
    }
    if (i < n) {  // the last 16 bytes, overlapping what was already scanned
      const std::size_t base = n - 16;
      const std::uint32_t m = lanes_passing(Ops::load_bytes(h + base), om, val) >> (i - base);
      if (m) return i + static_cast<std::size_t>(__builtin_ctz(m));
    }
    return std::nullopt;
  }

  static std::optional<std::size_t> find(const std::uint8_t* h, std::size_t n, const std::uint8_t* nd,
                                         std::size_t m) noexcept {
    if (m == 0) return 0;
    if (m > n) return std::nullopt;
    if (m == 1) return one_byte(h, n, nd[0]);

    // The two rarest needle bytes; ties keep the earlier offset.
    std::size_t low = 0, second = 1;
    std::uint8_t rank_low = 255, rank_second = 255;
    for (std::size_t i = 0; i < m; ++i) {
      const std::uint8_t r = byte_rank(nd[i]);
      if (r < rank_low) {
        second = low, rank_second = rank_low;
        low = i, rank_low = r;
      } else if (r < rank_second && i != low) {
        second = i, rank_second = r;
      }
    }
    if (second == low) second = low == 0 ? 1 : 0;  // both slots must name distinct offsets
    const std::size_t i1 = low < second ? low : second, i2 = low < second ? second : low;
    const std::size_t last = n - m;  // last possible start

    if (n >= i2 + 16) {
      const ByteFilter f1 = filter_for<Fold>(nd[i1]), f2 = filter_for<Fold>(nd[i2]);
      const V om1 = Ops::splat(f1.or_mask), v1 = Ops::splat(f1.value);
      const V om2 = Ops::splat(f2.or_mask), v2 = Ops::splat(f2.value);
      std::size_t p = 0;
      for (; p + i2 + 16 <= n; p += 16) {
        std::uint32_t mask = lanes_passing(Ops::load_bytes(h + p + i1), om1, v1) &
                             lanes_passing(Ops::load_bytes(h + p + i2), om2, v2);
        while (mask) {
          const std::size_t s = p + static_cast<std::size_t>(__builtin_ctz(mask));
          if (s > last) return std::nullopt;
          if (verify(h, s, nd, m)) return s;
          mask &= mask - 1;
        }
      }
      // The few starts left: one filter byte alone, the rarer of the two.
      const bool use_second = byte_rank(nd[i1]) > byte_rank(nd[i2]);
      const std::size_t off = use_second ? i2 : i1;
      const ByteFilter f = use_second ? f2 : f1;
      for (std::size_t s = p; s <= last; ++s) {
        if (f.passes(h[s + off]) && verify(h, s, nd, m)) return s;
      }
      return std::nullopt;
    }

    // First-byte scan over the possible starts 0..last.
    const ByteFilter f = filter_for<Fold>(nd[0]);
    const V om = Ops::splat(f.or_mask), val = Ops::splat(f.value);
    const std::size_t starts = last + 1;
    std::size_t p = 0;
    for (; p + 16 <= starts; p += 16) {
      std::uint32_t mask = lanes_passing(Ops::load_bytes(h + p), om, val);
      while (mask) {
        const std::size_t s = p + static_cast<std::size_t>(__builtin_ctz(mask));
        if (verify(h, s, nd, m)) return s;
        mask &= mask - 1;
      }
    }
    for (; p < starts; ++p) {
      if (f.passes(h[p]) && verify(h, p, nd, m)) return p;
    }
    return std::nullopt;
  }
};

}  // namespace quarn_search::simd_string_utils::kernel
