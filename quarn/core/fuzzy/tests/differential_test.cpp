// The SSE backend against the scalar reference backend: the same kernel templates instantiated twice must
// give identical matrices, scores, end columns and positions, in both lane widths and both rule sets, on
// seeded random needles and ASCII/UTF-8 haystacks of 0 to 1100 bytes, including haystacks that end right
// before an inaccessible page.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "quarn/core/fuzzy/tests/test_support.h"

namespace quarn_search::neo_plinket {
namespace {

using common::simd::Scalar;
using common::simd::Native;
using test::bytes;

// Pieces that exercise classes, case variants, multi-byte characters and stray continuation bytes.
const std::vector<std::string> kNeedlePieces = {"a", "b", "B", "c", "_", "/", "1", "é", "É", "€", "😀", "x", "A"};
const std::vector<std::string> kHayPieces = {"a", "b", "B", "c", "_", "/", " ", "1", "é", "É", "€", "😀",
                                             "x", "A", "z", "\xA9", "-", "ab", "aB"};

// Appends random pieces until a target of 0 to max_bytes is reached. The last piece may overshoot:
// with a limit of 3, one 4-byte emoji is cut to 3 bytes and becomes malformed input.
std::string random_text(std::mt19937& rng, const std::vector<std::string>& pieces, std::size_t max_bytes) {
  std::string s;
  std::size_t target = max_bytes == 0 ? 0 : rng() % (max_bytes + 1);
  while (s.size() < target) s += pieces[rng() % pieces.size()];
  if (s.size() > max_bytes) s.resize(max_bytes);  // may cut a character: the kernels must cope
  return s;
}

// One draw in three returns the default weights. The others take each weight from 0 up to its
// limit, so zero weights occur as well.
ScoringWeights random_weights(std::mt19937& rng) {
  if (rng() % 3 == 0) return kDefaultWeights;
  auto w = [&](unsigned hi) { return static_cast<std::uint16_t>(rng() % (hi + 1)); };
  // Braces evaluate the draws from left to right, so a seed gives the same weights under every
  // compiler.
  return ScoringWeights{w(30), w(12), w(10), w(3), w(30), w(20), w(10), w(10), w(20)};
}

// A region whose last byte sits right before a PROT_NONE page.
struct GuardedRegion {
  std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // 1200 bytes rounded up to whole pages, then doubled: 8192 with 4096-byte pages, ample for the
  // longest haystack of 1100. It is computed from page, which must stay declared first.
  std::size_t size = 2 * ((1200 + page - 1) / page) * page;
  std::uint8_t* base;
  GuardedRegion() {
    base = static_cast<std::uint8_t*>(mmap(nullptr, size + page, PROT_READ | PROT_WRITE,
                                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    // Reading even one byte past the haystack faults at once instead of going unnoticed.
    mprotect(base + size, page, PROT_NONE);
  }
  ~GuardedRegion() { munmap(base, size + page); }
  // Aligns the end of the text with the guard page: 10 bytes in a region of 8192 start at offset
  // 8182. The next call may overwrite them, so the pointer is good for one haystack at a time.
  const std::uint8_t* place(const std::string& s) {
    std::uint8_t* p = base + size - s.size();
    std::memcpy(p, s.data(), s.size());
    return p;
  }
};

struct Outcome {
  unsigned score;
  unsigned end_column;
  std::vector<std::uint32_t> positions;
  std::vector<std::uint32_t> limited_positions;
  MatchIndices pipeline;
  bool operator==(const Outcome&) const = default;
};

// Runs each kernel step separately and then the whole pipeline, and collects everything for one
// comparison. Above kMaxMatrixBytes only the end column and the pipeline are run, so the score
// stays 0 and both position lists stay empty.
template <typename Backend, typename Lane, bool Unicode>
Outcome run(SingleKind& kind, const std::uint8_t* hay, std::size_t len, std::uint16_t limit) {
  FuzzyPayload& f = *kind.fuzzy();
  ScoreMatrixRecord& m = f.matrix;
  Outcome o{};
  if (len <= kMaxMatrixBytes) {
    // The fill must come first, because the traces below walk the matrix it leaves in m.
    Lane best = fill_score_matrix<Backend, Lane, Unicode>(m, hay, len, true);
    o.score = best;
    o.end_column = match_end_column<Backend, Lane>(m, hay, len, Unicode);
    // A best score of 0 has no alignment to walk back.
    if (best > 0) {
      trace_alignment<Backend, Lane, Unicode>(m, hay, len, best, 0, NoTypoLimit{}, o.positions);
      trace_alignment<Backend, Lane, Unicode>(m, hay, len, best, 5, RuntimeTypoLimit{limit}, o.limited_positions);
    }
  } else {
    o.end_column = match_end_column<Backend, Lane>(m, hay, len, Unicode);
  }
  // Dereferenced without a check: the form without a typo limit has to return a result for every
  // haystack, even an empty one.
  o.pipeline = *match_indices_without_limit<Backend, Lane, Unicode>(f, hay, len, 3);
  return o;
}

template <typename Lane, bool Unicode>
void compare_once(std::mt19937& rng, GuardedRegion& guard, int round) {
  // The width follows the lane type instead of the length rule. Random weights can therefore push
  // 8-bit scores past 255, and both backends must still agree.
  constexpr LaneWidth width = sizeof(Lane) == 1 ? LaneWidth::U8 : LaneWidth::U16;
  std::string needle = random_text(rng, kNeedlePieces, 1 + rng() % 10);
  // The drawn length can be 0, and the kernels are run on at least one needle byte.
  if (needle.empty()) needle = "a";
  // One haystack in four may reach 1100 bytes; the rest stay within 48, where most short-length
  // edges lie.
  std::size_t max_len = rng() % 4 == 0 ? 1100 : 48;
  std::string hay = random_text(rng, kHayPieces, max_len);
  ScoringWeights w = random_weights(rng);
  CaseMatching cm = rng() % 4 == 0 ? CaseMatching::Respect : CaseMatching::Ignore;
  SingleKind sse_kind = test::fuzzy_kind(needle, width, Unicode, w, cm);
  // A copy made before either run, so each backend fills matrices of its own that start out equal.
  SingleKind ref_kind = sse_kind;
  std::uint16_t limit = static_cast<std::uint16_t>(rng() % 4);

  const std::uint8_t* data = bytes(hay);
  // Only the native backend reads next to the guard page; the reference reads the same bytes from
  // the string.
  if (round % 3 == 0) data = guard.place(hay);
  Outcome a = run<Native, Lane, Unicode>(sse_kind, data, hay.size(), limit);
  Outcome b = run<Scalar, Lane, Unicode>(ref_kind, bytes(hay), hay.size(), limit);
  std::string what = "round " + std::to_string(round) + " needle '" + needle + "' hay '" + hay + "'";
  ASSERT_EQ(a, b) << what;

  const ScoreMatrixRecord& ma = sse_kind.fuzzy()->matrix;
  const ScoreMatrixRecord& mb = ref_kind.fuzzy()->matrix;
  if (hay.size() <= kMaxMatrixBytes) {
    std::size_t rows = Unicode ? ma.matrix_chars.size() : ma.greedy_needle.size();
    ASSERT_EQ(ma.columns_used, mb.columns_used);
    // Row 0 and column 0 are left out of the comparison. Each record is indexed with its own
    // strides.
    for (std::size_t r = 1; r <= rows; ++r) {
      for (std::size_t c = 1; c < ma.columns_used; ++c) {
        ASSERT_EQ(ma.score_matrix[r * ma.score_stride + c], mb.score_matrix[r * mb.score_stride + c]) << what;
        ASSERT_EQ(ma.mask_matrix[r * ma.mask_stride + c], mb.mask_matrix[r * mb.mask_stride + c]) << what;
      }
    }
    if (Unicode) {
      ASSERT_EQ(ma.carry_buffer, mb.carry_buffer) << what;
    }
  }
  // Invariants of every result: positions strictly descending and inside the haystack; on the character
  // rules' matrix path they cover whole characters.
  for (const auto* list : {&a.positions, &a.pipeline.indices}) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      ASSERT_LT((*list)[i], hay.size()) << what;
      if (i > 0) {
        ASSERT_LT((*list)[i], (*list)[i - 1]) << what;
      }
    }
  }
  if (Unicode && hay.size() <= kMaxMatrixBytes) {
    for (std::uint32_t p : a.positions) {
      bool starts = !common::utf8::is_continuation(bytes(hay)[p]);
      // A continuation byte may be listed only together with the byte before it. For a character
      // at 3, 4 and 5 this chains from 5 to 4 to 3, so its lead byte is listed too.
      bool listed_before = p > 0 && std::find(a.positions.begin(), a.positions.end(), p - 1) != a.positions.end();
      ASSERT_TRUE(starts || listed_before) << what;
    }
  }
}

TEST(Differential, SseMatchesScalarReference) {
  // The fixed seed and plain modulo draws repeat the same cases on every run, and all four
  // instantiations draw from this one generator.
  std::mt19937 rng(20261217);
  GuardedRegion guard;
  for (int round = 0; round < 3000; ++round) {
    compare_once<std::uint8_t, false>(rng, guard, round);
    compare_once<std::uint16_t, false>(rng, guard, round);
    compare_once<std::uint8_t, true>(rng, guard, round);
    compare_once<std::uint16_t, true>(rng, guard, round);
    // A failed ASSERT only leaves compare_once, so the loop has to stop by itself.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace quarn_search::neo_plinket
