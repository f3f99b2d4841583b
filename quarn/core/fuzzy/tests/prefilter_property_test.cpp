// Seeded random checks of every prefilter against the brute-force oracle, the scalar backend, haystacks
// placed against an unreadable page, and a kind reused across many haystacks.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "quarn/core/fuzzy/tests/prefilter_support.h"

namespace quarn_search::neo_plinket::test {
namespace {

using common::simd::Scalar;
using common::simd::Native;

// Needles and haystacks drawn from a few characters, so that partial and repeated occurrences are common.
// The character alphabet holds case pairs of every UTF-8 length and one pair (ω/Ω) whose forms share no
// leading byte; whole characters of it never form a sequence that mixes two forms.
const std::vector<std::string> kAsciiAlphabet = {"a", "b", "c", "A", "B", "x", "/", "\x80"};
const std::vector<std::string> kPropertyAlphabet = {"a", "b", "A", "é", "É", "€", "ω", "Ω", "𝄞", "x", "ⓐ", "Ⓐ"};

std::string draw_text(std::mt19937_64& rng, const std::vector<std::string>& alphabet, std::size_t count) {
  std::string s;
  for (std::size_t i = 0; i < count; ++i) s += alphabet[rng() % alphabet.size()];
  return s;
}

std::size_t draw_len(std::mt19937_64& rng) {
  static const std::size_t kBorders[] = {15, 16, 17, 31, 32, 33, 63, 64, 65};
  return rng() % 3 == 0 ? kBorders[rng() % 9] : rng() % 80;
}

const std::uint16_t kBudgets[] = {0, 1, 2, 3, 4, 8, 9};

// Exact rule for every byte-rule budget and for character rules with budget 0 or 3 and more.
TEST(PrefilterProperties, MatchTheBruteForceOracle) {
  std::mt19937_64 rng(0x5eed'0001);
  int passes = 0, rejects = 0;
  for (int iter = 0; iter < 6000; ++iter) {
    const bool unicode = iter % 2 == 1;
    const std::uint16_t k = kBudgets[rng() % std::size(kBudgets)];
    const auto& alphabet = unicode ? kPropertyAlphabet : kAsciiAlphabet;
    const std::string needle = draw_text(rng, alphabet, 1 + rng() % (k + 6));
    std::string hay = draw_text(rng, alphabet, draw_len(rng));
    const CaseMatching cm = rng() % 4 == 0 ? CaseMatching::Respect : CaseMatching::Ignore;
    SingleKind kind = typo_kind(needle, k, unicode, cm);
    const Form form = unicode && (k == 1 || k == 2) ? Form::General : Form::Production;
    const auto got = run_prefilter<Native>(kind, bytes(hay), hay.size(), form);
    ASSERT_EQ(describe(got), describe(oracle(kind, hay)))
        << "needle '" << needle << "' k " << k << " unicode " << unicode << " haystack '" << hay << "'";
    ++(got ? passes : rejects);
  }
  EXPECT_GT(passes, 500);
  EXPECT_GT(rejects, 500);
}

// The fixed character forms pass a subset of what the exact rule passes, always with its window.
TEST(PrefilterProperties, FixedCharacterFormsPassOnlyWhatTheGeneralFormPasses) {
  std::mt19937_64 rng(0x5eed'0002);
  int fixed_passes = 0, general_only = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    const std::uint16_t k = 1 + iter % 2;
    // Needles that repeat a few characters make the fixed order of work lose arrangements now and then.
    const std::vector<std::string> small = iter % 3 == 0 ? std::vector<std::string>{"a", "b", "c", "d", "é"}
                                                         : std::vector<std::string>{"a", "b", "é"};
    const std::string needle = draw_text(rng, small, 3 + rng() % 10);
    const std::string hay = draw_text(rng, small, iter % 4 == 0 ? draw_len(rng) : 10 + rng() % 40);
    SingleKind kind = typo_kind(needle, k, true);
    const auto fixed = run_prefilter<Native>(kind, bytes(hay), hay.size(), Form::Production);
    const auto general = run_prefilter<Native>(kind, bytes(hay), hay.size(), Form::General);
    ASSERT_EQ(describe(fixed), describe(oracle_fixed_order(units_of(kind), hay, k)))
        << "order of work; needle '" << needle << "' k " << k << " haystack '" << hay << "'";
    if (fixed) {
      ++fixed_passes;
      ASSERT_EQ(describe(fixed), describe(general)) << "needle '" << needle << "' k " << k << " haystack '" << hay << "'";
    } else if (general) {
      ++general_only;
    }
    ASSERT_EQ(describe(run_prefilter<Scalar>(kind, bytes(hay), hay.size())), describe(fixed));
  }
  EXPECT_GT(fixed_passes, 1000);
  EXPECT_GT(general_only, 0);  // the two are really different rules
}

// Random bytes, valid UTF-8 or not: both backends give the same decision and window for every form, and a
// haystack that ends at an unreadable page gives the same result as its copy elsewhere.
TEST(PrefilterProperties, BackendsAgreeAndNothingIsReadPastTheEnd) {
  GuardedBytes guard;
  ASSERT_TRUE(guard.ok());
  std::mt19937_64 rng(0x5eed'0003);
  std::vector<std::string> raw = {"a", "b", "B", "\xC3", "\xA9", "\x89", "\xE2", "\x82", "\xAC", "\xCE", "\xCF"};
  raw.push_back(std::string(1, '\0'));
  for (int iter = 0; iter < 6000; ++iter) {
    const bool unicode = iter % 2 == 1;
    const std::uint16_t k = kBudgets[rng() % std::size(kBudgets)];
    // Needles may hold a NUL byte: the zero fill of a tail read must never match it.
    const std::string needle = rng() % 3 == 0 ? draw_text(rng, kPropertyAlphabet, 1 + rng() % (k + 5)) + std::string(1, '\0')
                                               : draw_text(rng, unicode ? kPropertyAlphabet : raw, 1 + rng() % (k + 5));
    const std::string hay = draw_text(rng, rng() % 2 ? raw : kPropertyAlphabet, draw_len(rng)).substr(0, 200);
    SingleKind kind = typo_kind(needle, k, unicode);
    for (Form form : {Form::Production, Form::General}) {
      const auto sse = run_prefilter<Native>(kind, bytes(hay), hay.size(), form);
      const auto* placed = guard.place(hay);
      ASSERT_EQ(describe(run_prefilter<Native>(kind, placed, hay.size(), form)), describe(sse))
          << "at the page end; needle '" << needle << "' k " << k << " haystack length " << hay.size();
      ASSERT_EQ(describe(run_prefilter<Scalar>(kind, placed, hay.size(), form)), describe(sse))
          << "scalar; needle '" << needle << "' k " << k << " haystack length " << hay.size();
      if (sse && kind.fuzzy()->prefilter_chars.size() > k) {
        ASSERT_LT(sse->first, sse->end);
        ASSERT_LE(sse->end, hay.size());
      }
    }
  }
}

// Every documented border length, with the needle's last unit as the haystack's last byte, against the
// unreadable page.
TEST(PrefilterProperties, BlockBordersAtThePageEnd) {
  GuardedBytes guard;
  ASSERT_TRUE(guard.ok());
  for (bool unicode : {false, true}) {
    for (std::uint16_t k : {0, 1, 2, 3}) {
      for (std::size_t len : {1u, 2u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u}) {
        for (std::size_t lead = 0; lead + 2 <= len; lead += std::max<std::size_t>(1, len / 5)) {
          std::string hay(len, 'x');
          hay[lead] = 'a';
          hay[len - 1] = 'b';
          SingleKind kind = typo_kind("ab", k, unicode);
          const auto want = oracle(kind, hay);
          ASSERT_EQ(describe(run_prefilter<Native>(kind, guard.place(hay), len)), describe(want))
              << "unicode " << unicode << " k " << k << " len " << len << " lead " << lead;
          ASSERT_TRUE(want.has_value());
          if (k == 0) {
            EXPECT_EQ(want->first, lead);
            EXPECT_EQ(want->end, len);
          }
        }
      }
    }
  }
}

// A kind's typo scratch carries nothing from one haystack to the next: a reused kind, whose scratch is also
// filled with junk beforehand, answers every haystack like a freshly built one.
TEST(PrefilterProperties, ReusedKindsKeepNoStateBetweenHaystacks) {
  std::mt19937_64 rng(0x5eed'0004);
  for (bool unicode : {false, true}) {
    for (std::uint16_t k : {1, 2, 3, 5, 9}) {
      const auto& alphabet = unicode ? kPropertyAlphabet : kAsciiAlphabet;
      const std::string needle = draw_text(rng, alphabet, k + 1 + rng() % 6);
      SingleKind reused = typo_kind(needle, k, unicode);
      reused.fuzzy()->typo_scratch.assign(20, TypoState{0xFFFF, ~std::uint64_t{0}});
      for (int i = 0; i < 300; ++i) {
        const std::string hay = draw_text(rng, alphabet, draw_len(rng));
        SingleKind fresh = typo_kind(needle, k, unicode);
        for (Form form : {Form::Production, Form::General}) {
          ASSERT_EQ(describe(run_prefilter<Native>(reused, bytes(hay), hay.size(), form)),
                    describe(run_prefilter<Native>(fresh, bytes(hay), hay.size(), form)))
              << "needle '" << needle << "' k " << k << " haystack '" << hay << "'";
        }
      }
      if (k >= 3) {
        EXPECT_EQ(reused.fuzzy()->typo_scratch.size(), std::size_t{k} + 1);
        EXPECT_GE(reused.fuzzy()->typo_scratch.capacity(), 20u);  // storage is kept, never shrunk
      }
    }
  }
}

}  // namespace
}  // namespace quarn_search::neo_plinket::test
