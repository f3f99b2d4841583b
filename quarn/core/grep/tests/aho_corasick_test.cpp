/*
 * Checks multi-pattern search with hand-worked cases, then compares it with a brute-force search
 * on random input. Both searches must agree on start, end and pattern id, so the tie-breaking
 * rules are tested along with the presence of a match. A helper gathers successive matches by
 * restarting the search where the previous one ended.
 */
#include "quarn/core/grep/aho_corasick.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarn_search {
namespace {

// The unsigned cast keeps bytes above 0x7F from comparing as negative; only A to Z gain bit 0x20,
// so 'A' (0x41) becomes 0x61.
std::uint8_t folded(char c, bool fold) {
  const auto b = static_cast<std::uint8_t>(c);
  return fold && b >= 'A' && b <= 'Z' ? b | 0x20 : b;
}

// Standard semantics by brute force: the earliest end, then the longest pattern, then the lowest id.
std::optional<AhoCorasick::Found> reference(std::string_view text, std::size_t from,
                                            const std::vector<std::string>& patterns, bool fold) {
  // Starting at `from` itself lets an empty pattern match there, even when `from` equals the text
  // length.
  for (std::size_t end = from; end <= text.size(); ++end) {
    std::optional<AhoCorasick::Found> best;
    for (std::uint32_t id = 0; id < patterns.size(); ++id) {
      const std::string& p = patterns[id];
      // Keeps the match from beginning before `from`, and the subtraction below from wrapping.
      if (p.size() > end - from) continue;
      const std::size_t start = end - p.size();
      bool ok = true;
      for (std::size_t i = 0; i < p.size() && ok; ++i) ok = folded(text[start + i], fold) == folded(p[i], fold);
      // Ids rise, so the strict comparison leaves the lowest id in place when lengths tie.
      if (ok && (!best || p.size() > best->end - best->start)) best = AhoCorasick::Found{start, end, id};
    }
    if (best) return best;
  }
  return std::nullopt;
}

std::vector<AhoCorasick::Found> all(const AhoCorasick& ac, std::string_view text) {
  std::vector<AhoCorasick::Found> out;
  std::size_t pos = 0;
  while (auto f = ac.find(text, pos)) {
    out.push_back(*f);
    // An empty match must move on by one, or the same match would be found for ever.
    pos = f->end > f->start ? f->end : f->end + 1;
    if (pos > text.size()) break;
  }
  return out;
}

TEST(AhoCorasick, StandardSemanticsExamples) {
  const std::vector<std::string> p = {"abcd", "b", "abc"};
  const AhoCorasick ac = AhoCorasick::build(p, false);
  EXPECT_EQ(ac.find("abcd"), (AhoCorasick::Found{1, 2, 1}));  // detected first, not leftmost-longest
  const std::vector<std::string> q = {"she", "he", "hers"};
  const AhoCorasick ac2 = AhoCorasick::build(q, false);
  // "she" and "he" both end at 4 and the longer wins; the search resumes at "rs", so the
  // overlapping "hers" is not reported.
  EXPECT_EQ(all(ac2, "ushers"), (std::vector<AhoCorasick::Found>{{1, 4, 0}}));
  const std::vector<std::string> folding = {"Foo", "BAR"};
  const AhoCorasick ci = AhoCorasick::build(folding, true);
  EXPECT_EQ(all(ci, "fOO bar"), (std::vector<AhoCorasick::Found>{{0, 3, 0}, {4, 7, 1}}));
  const AhoCorasick cs = AhoCorasick::build(folding, false);
  EXPECT_TRUE(all(cs, "fOO bar").empty());
  // Non-ASCII bytes are never folded; every byte value can be a pattern byte.
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  const std::vector<std::string> wide = {"\xC3\xA9", every_byte};
  const AhoCorasick w = AhoCorasick::build(wide, true);
  // 0x89 | 0x20 is 0xA9, so folding without the letter check would match here.
  EXPECT_FALSE(w.find("\xC3\x89").has_value());
  EXPECT_EQ(w.find("x" + every_byte), (AhoCorasick::Found{1, 257, 1}));
  // No patterns: nothing; an empty pattern matches where the search starts.
  EXPECT_FALSE(AhoCorasick::build({}, false).find("abc").has_value());
  const std::vector<std::string> empty = {"", "x"};
  EXPECT_EQ(AhoCorasick::build(empty, false).find("abc", 2), (AhoCorasick::Found{2, 2, 0}));
}

TEST(AhoCorasick, AgreesWithBruteForceOnRandomPatternSets) {
  std::mt19937 rng(99);
  // Few distinct bytes make matches, shared prefixes and duplicate patterns frequent.
  const std::string alphabet = "abAB\n\xC3";
  for (int iter = 0; iter < 3000; ++iter) {
    const bool fold = iter % 2 == 0;
    std::vector<std::string> patterns(1 + rng() % 6);
    for (auto& p : patterns) {
      p.resize(1 + rng() % 4);
      for (auto& c : p) c = alphabet[rng() % alphabet.size()];
    }
    std::string text(rng() % 60, ' ');
    for (auto& c : text) c = alphabet[rng() % alphabet.size()];
    const AhoCorasick ac = AhoCorasick::build(patterns, fold);
    for (std::size_t from = 0; from <= text.size(); from += 1 + rng() % 7) {
      ASSERT_EQ(ac.find(text, from), reference(text, from, patterns, fold)) << iter << " from " << from;
    }
  }
}

}  // namespace
}  // namespace quarn_search
