// Literal matching: a needle whose match mode is not Fuzzy must occur as one contiguous run of haystack bytes
// (each needle unit in one of its two case forms) over the whole haystack, at its start, at its end, or
// anywhere. The run is scored with the fuzzy scorer's bonus rules (match, matching case, prefix,
// capitalization, delimiter, exact) and every byte of it counts as matched.
//
// One search serves every entry form: the score-only forms take the best run's score and start, the forms with
// positions add the run's bytes. The typo budget never applies. Anywhere-search filters 16 starts at a time
// on the needle's two rarest bytes and compares only the survivors; of equal best scores the leftmost run wins.
//
// Pure functions of the payload and the haystack: nothing is written, any number of threads may call them.
// Reads never leave the haystack (tails are staged through a zeroed copy).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/simd/backends.h"
#include "quarn/core/fuzzy/internal_error.h"
#include "quarn/core/fuzzy/kinds.h"
#include "quarn/core/fuzzy/results.h"

namespace quarn_search::neo_plinket {

struct LiteralRun {
  std::uint16_t score = 0;  // exact-match bonus included
  std::uint64_t start = 0;  // byte position of the run's first byte
  bool exact = false;       // the run covers the whole haystack
  friend bool operator==(const LiteralRun&, const LiteralRun&) = default;
};

namespace literal_detail {

inline std::uint16_t sat_add(std::uint16_t a, std::uint16_t b) {
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(std::uint32_t{a} + b, 65535));
}
inline bool is_alnum(std::uint8_t b) {
  return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
}

// Does the needle match at s? Each unit accepts its typed form or its case variant.
template <bool Unicode>
inline bool run_matches(const LiteralPayload& lit, const std::uint8_t* hay, std::size_t s) {
  if constexpr (Unicode) {
    std::size_t p = s;
    for (const CaseChar& c : lit.char_forms) {
      const std::size_t l = c.length;
      if (std::memcmp(hay + p, c.own, l) != 0 && std::memcmp(hay + p, c.variant, l) != 0) return false;
      p += l;
    }
    return true;
  } else {
    const BytePair* pairs = lit.byte_pairs.data();
    for (std::size_t i = 0; i < lit.needle_len; ++i) {
      const std::uint8_t b = hay[s + i];
      if (b != pairs[i].own && b != pairs[i].variant) return false;
    }
    return true;
  }
}

inline std::uint16_t unit_bonus(const ScoringWeights& w, const std::uint8_t* hay, std::size_t p) {
  if (p == 0) return w.prefix_bonus;
  const std::uint8_t c = hay[p];
  const std::uint8_t b = hay[p - 1];
  if (c >= 'A' && c <= 'Z' && b >= 'a' && b <= 'z') return w.capitalization_bonus;
  if (b < 0x80 && !is_alnum(b) && (is_alnum(c) || c >= 0x80)) return w.delimiter_bonus;
  return 0;
}

// Score of a run known to match at s, exact-match bonus included.
template <bool Unicode>
inline LiteralRun score_run(const LiteralPayload& lit, const std::uint8_t* hay, std::size_t n, std::size_t s) {
  const ScoringWeights& w = lit.weights;
  const std::uint16_t with_case = sat_add(w.match_score, w.matching_case_bonus);
  std::uint16_t total = 0;
  if constexpr (Unicode) {
    std::size_t p = s;
    for (const CaseChar& c : lit.char_forms) {
      const bool own = std::memcmp(hay + p, c.own, c.length) == 0;
      total = sat_add(total, sat_add(own ? with_case : w.match_score, unit_bonus(w, hay, p)));
      p += c.length;
    }
  } else {
    const BytePair* pairs = lit.byte_pairs.data();
    for (std::size_t i = 0; i < lit.needle_len; ++i) {
      const std::size_t p = s + i;
      total = sat_add(total, sat_add(hay[p] == pairs[i].own ? with_case : w.match_score, unit_bonus(w, hay, p)));
    }
  }
  LiteralRun run{total, s, false};
  if (s == 0 && n == lit.needle_len) {
    run.exact = true;
    run.score = sat_add(run.score, w.exact_match_bonus);
  }
  return run;
}

}  // namespace literal_detail

// The run a literal kind settles on in one haystack, or none.
template <typename Backend, bool Unicode>
std::optional<LiteralRun> literal_best_run(const LiteralPayload& lit, const std::uint8_t* hay, std::size_t n) {
  using namespace literal_detail;
  const std::size_t N = lit.needle_len;
  if (n < N) return std::nullopt;
  switch (lit.mode) {
    case MatchMode::Fuzzy: internal_error(kLiteralFuzzy);
    case MatchMode::Exact:
      if (n != N || !run_matches<Unicode>(lit, hay, 0)) return std::nullopt;
      return score_run<Unicode>(lit, hay, n, 0);
    case MatchMode::Prefix:
      if (!run_matches<Unicode>(lit, hay, 0)) return std::nullopt;
      return score_run<Unicode>(lit, hay, n, 0);
    case MatchMode::Suffix:
      if (!run_matches<Unicode>(lit, hay, n - N)) return std::nullopt;
      return score_run<Unicode>(lit, hay, n, n - N);
    case MatchMode::Substring: break;
  }
  using Ops = typename Backend::template Ops<std::uint8_t>;
  using V = typename Ops::V;
  const std::size_t candidates = n - N + 1;
  const std::size_t r1 = lit.rare_offsets[0];
  const std::size_t r2 = lit.rare_offsets[1];
  const V a1 = Ops::load(lit.rare_splats[0]);
  const V b1 = Ops::load(lit.rare_splats[1]);
  const V a2 = Ops::load(lit.rare_splats[2]);
  const V b2 = Ops::load(lit.rare_splats[3]);
  const bool verify = Unicode || N >= 3;
  std::optional<LiteralRun> best;
  for (std::size_t k = 0; k < candidates; k += 16) {
    // Each read is bounded on its own: a whole vector from k + r may run past the haystack even when 16
    // starts remain, since r can be up to N - 1.
    V x = common::simd::load_bytes_bounded<Ops>(hay, n, k + r1);
    V hit = Ops::or_(Ops::eq(x, a1), Ops::eq(x, b1));
    std::uint32_t bits = Ops::mask_bits(hit);
    const std::size_t live = candidates - k;
    if (live < 16) bits &= (1u << live) - 1;
    if (bits == 0) continue;
    if (r2 != r1) {
      V y = common::simd::load_bytes_bounded<Ops>(hay, n, k + r2);
      bits &= Ops::mask_bits(Ops::or_(Ops::eq(y, a2), Ops::eq(y, b2)));
    }
    while (bits != 0) {
      const std::size_t s = k + static_cast<std::size_t>(__builtin_ctz(bits));
      bits &= bits - 1;
      if (verify && !run_matches<Unicode>(lit, hay, s)) continue;
      LiteralRun run = score_run<Unicode>(lit, hay, n, s);
      if (!best || run.score > best->score) best = run;
    }
  }
  return best;
}

// The score-only literal path: the best run's score and start.
std::optional<LiteralRun> literal_score(const LiteralPayload& lit, bool unicode, const std::uint8_t* hay,
                                        std::size_t len);

// The Match a run gives: end column = last byte of the run (capped at 65535), exact when it spans the haystack.
inline Match literal_match_record(const LiteralPayload& lit, const LiteralRun& run, std::uint32_t index) {
  return {index, run.score,
          static_cast<std::uint16_t>(std::min<std::uint64_t>(run.start + lit.needle_len - 1, 65535)), run.exact};
}

// The MatchIndices a run gives: every byte of the run, highest first.
inline MatchIndices literal_indices_record(const LiteralPayload& lit, const LiteralRun& run, std::uint32_t index) {
  MatchIndices out;
  out.indices.resize(lit.needle_len);
  for (std::size_t i = 0; i < lit.needle_len; ++i)
    out.indices[i] = static_cast<std::uint32_t>(run.start + lit.needle_len - 1 - i);
  out.index = index;
  out.score = run.score;
  out.exact = run.exact;
  return out;
}

// The with-positions literal path for one haystack.
std::optional<MatchIndices> literal_match_indices(const LiteralPayload& lit, bool unicode, const std::uint8_t* hay,
                                                  std::size_t len, std::uint32_t index);

// The literal kernel of the list-with-positions driver: one MatchIndices per matching haystack, in list order,
// each with its position in the list.
template <bool Unicode>
std::vector<MatchIndices> literal_match_kernel(const LiteralPayload& lit, std::span<const std::string_view> haystacks) {
  std::vector<MatchIndices> out;
  std::uint32_t i = 0;
  for (std::string_view h : haystacks) {
    if (auto run = literal_best_run<common::simd::Native, Unicode>(lit, reinterpret_cast<const std::uint8_t*>(h.data()),
                                                                h.size()))
      out.push_back(literal_indices_record(lit, *run, i));
    ++i;
  }
  return out;
}

}  // namespace quarn_search::neo_plinket
