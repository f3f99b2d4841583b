// The general typo prefilters decide by a bit-parallel LCS over per-thread tables; the level scan they
// replaced is still the reference (and still serves needles of more than 64 units). These checks hold the
// two to the same decision and window, and make sure a table built for one needle never answers for another.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quarn/core/fuzzy/prefilter/prefilters.h"
#include "quarn/core/fuzzy/tests/prefilter_support.h"

namespace quarn_search::neo_plinket::test {
namespace {

using common::simd::Native;

// The level scan on its own, with fresh levels: the reference for the general forms.
std::optional<CandidateWindow> level_scan(SingleKind& kind, const std::string& hay) {
  FuzzyPayload& f = *kind.fuzzy();
  const std::size_t k = kind_typo_budget(f);
  const std::size_t n = kind.unicode ? f.prefilter_chars.size() : f.pair_vectors.size();
  if (n <= k) return whole_window(hay.size());
  if (hay.empty()) return std::nullopt;
  std::vector<TypoState> levels(k + 1);
  if (kind.unicode) {
    CharUnitSource<Native> src(f.prefilter_chars, bytes(hay), hay.size());
    return shared_position_scan(src, hay.size(), levels.data(), k);
  }
  ByteUnitSource<Native> src(f.pair_vectors, bytes(hay), hay.size());
  return shared_position_scan(src, hay.size(), levels.data(), k);
}

std::optional<CandidateWindow> general(SingleKind& kind, const std::string& hay) {
  return kind.unicode ? prefilter_unicode_typos(*kind.fuzzy(), bytes(hay), hay.size())
                      : prefilter_ascii_typos(*kind.fuzzy(), bytes(hay), hay.size());
}

std::string draw(std::mt19937_64& rng, const std::vector<std::string>& alphabet, std::size_t count) {
  std::string s;
  for (std::size_t i = 0; i < count; ++i) s += alphabet[rng() % alphabet.size()];
  return s;
}

// Path-like text (the case the LCS form is tuned for), a small alphabet with many partial occurrences, and
// characters of every UTF-8 length with case pairs, raw continuation and lead bytes.
const std::vector<std::string> kPathAlphabet = {"a", "c", "d", "e", "i", "k", "l", "n", "o", "r", "s", "t",
                                                "u", "x", "/", "/", ".", "_", "-", "C", "D", "K", "N", "0", "8"};
const std::vector<std::string> kSmallAlphabet = {"a", "b", "A", "B", "/"};
const std::vector<std::string> kCharAlphabet = {"a", "b", "A", "é", "É", "€", "ω", "Ω", "𝄞", "ⓐ", "Ⓐ",
                                                "\xC3", "\xA9", "\xE2", "/"};

TEST(PrefilterLcsDifferential, GeneralFormsEqualTheLevelScan) {
  std::mt19937_64 rng(0x5eed'0101);
  int passes = 0, rejects = 0;
  for (int iter = 0; iter < 12000; ++iter) {
    const bool unicode = iter % 3 == 2;
    const auto& alphabet = unicode ? kCharAlphabet : (iter % 3 == 0 ? kPathAlphabet : kSmallAlphabet);
    const std::uint16_t k = static_cast<std::uint16_t>(rng() % 10);
    // Needle lengths around the one-word limit too (63, 64, 65 units and more go to the level scan).
    const std::size_t units = rng() % 8 == 0 ? 60 + rng() % 10 : k + 1 + rng() % 26;
    const std::string needle = draw(rng, alphabet, units);
    const CaseMatching cm = rng() % 3 == 0 ? CaseMatching::Respect : CaseMatching::Ignore;
    SingleKind kind = typo_kind(needle, k, unicode, cm);
    for (int h = 0; h < 4; ++h) {
      std::string hay;
      switch (rng() % 4) {
        case 0: hay = draw(rng, alphabet, rng() % 120); break;
        case 1: {  // the needle with a few units dropped, changed or inserted, inside other text
          hay = needle;
          for (std::size_t e = rng() % (k + 3); e > 0 && !hay.empty(); --e) {
            const std::size_t at = rng() % hay.size();
            if (rng() % 2) hay.erase(at, 1);
            else hay.insert(at, draw(rng, alphabet, 1));
          }
          hay = draw(rng, alphabet, rng() % 20) + hay + draw(rng, alphabet, rng() % 20);
          break;
        }
        case 2: hay = draw(rng, alphabet, needle.size() - std::min<std::size_t>(needle.size(), rng() % 4)); break;
        default: hay = draw(rng, alphabet, 200 + rng() % 600); break;
      }
      const auto want = level_scan(kind, hay);
      ASSERT_EQ(describe(general(kind, hay)), describe(want))
          << "needle '" << needle << "' k " << k << " unicode " << unicode << " haystack '" << hay << "'";
      ++(want ? passes : rejects);
    }
  }
  EXPECT_GT(passes, 3000);
  EXPECT_GT(rejects, 3000);
}

// Kinds alternating on one thread, needles of equal length that differ in one unit or only in case
// handling, and a kind whose needle table is rewritten in place: every call answers for its own needle.
TEST(PrefilterLcsDifferential, ThreadTablesFollowTheNeedle) {
  std::mt19937_64 rng(0x5eed'0102);
  for (bool unicode : {false, true}) {
    std::vector<SingleKind> kinds;
    kinds.push_back(typo_kind("documentation/networking", 4, unicode));
    kinds.push_back(typo_kind("documentation/networkinx", 4, unicode));
    kinds.push_back(typo_kind("Documentation/Networking", 4, unicode, CaseMatching::Respect));
    kinds.push_back(typo_kind("documéntation/networkingω", 4, unicode));
    for (int i = 0; i < 400; ++i) {
      SingleKind& kind = kinds[rng() % kinds.size()];
      const std::string hay = draw(rng, kPathAlphabet, rng() % 40) +
                              (rng() % 2 ? "Documentation/networking" : "documéntation/netwXrkinx") +
                              draw(rng, kPathAlphabet, rng() % 40);
      ASSERT_EQ(describe(general(kind, hay)), describe(level_scan(kind, hay))) << "haystack '" << hay << "'";
      ASSERT_EQ(describe(general(kind, hay)), describe(oracle(kind, hay))) << "haystack '" << hay << "'";
    }
    // Same storage, new content: the table must be rebuilt.
    SingleKind& kind = kinds[0];
    const std::string hay = "src/Documentation/networking/index.rst";
    ASSERT_TRUE(general(kind, hay).has_value());
    FuzzyPayload& f = *kind.fuzzy();
    if (unicode) {
      for (CaseChar& c : f.prefilter_chars) c = CaseChar{1, {'q', 0, 0, 0}, {'Q', 0, 0, 0}};
    } else {
      for (PairEntry& p : f.pair_vectors) {
        std::memset(p.own.bytes, 'q', 16);
        std::memset(p.variant.bytes, 'Q', 16);
      }
    }
    EXPECT_FALSE(general(kind, hay).has_value());
    EXPECT_EQ(describe(general(kind, hay)), describe(level_scan(kind, hay)));
  }
}

// Each thread has its own tables: kinds with different needles used at once on several threads.
TEST(PrefilterLcsDifferential, ThreadsKeepTheirOwnTables) {
  const std::vector<std::string> needles = {"include/linux/sched.h", "arch/x86/kernel/cpu/mce",
                                            "documentation/networking", "drivers/net/ethernet"};
  std::vector<std::string> hays;
  std::mt19937_64 rng(0x5eed'0103);
  for (int i = 0; i < 300; ++i) {
    hays.push_back(draw(rng, kPathAlphabet, rng() % 30) + needles[rng() % needles.size()] +
                   draw(rng, kPathAlphabet, rng() % 30));
    hays.push_back(draw(rng, kPathAlphabet, 20 + rng() % 60));
  }
  std::vector<std::vector<std::string>> want(needles.size());
  for (std::size_t t = 0; t < needles.size(); ++t) {
    SingleKind kind = typo_kind(needles[t], 4, false);
    for (const auto& h : hays) want[t].push_back(describe(level_scan(kind, h)));
  }
  std::vector<std::vector<std::string>> got(needles.size());
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < needles.size(); ++t) {
    pool.emplace_back([&, t] {
      SingleKind kind = typo_kind(needles[t], 4, false);
      SingleKind other = typo_kind(needles[(t + 1) % needles.size()], 4, false);
      for (const auto& h : hays) {
        got[t].push_back(describe(general(kind, h)));
        general(other, h);  // switches this thread's table back and forth
      }
    });
  }
  for (auto& th : pool) th.join();
  for (std::size_t t = 0; t < needles.size(); ++t) EXPECT_EQ(got[t], want[t]) << needles[t];
}

}  // namespace
}  // namespace quarn_search::neo_plinket::test
