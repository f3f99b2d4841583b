// No false negatives: over random corpora, every file that a brute-force search matches is a candidate of
// the literal, literal-list and regular-expression answers, with changes since the build merged in.
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarn/core/bigram/bigram_query.h"
#include "quarn/core/bigram/regex_plan.h"
#include "quarn/core/bigram/tests/corpus.h"
#include "quarn/core/grep/regex.h"
#include "quarn/core/index/constraints.h"

namespace quarn_search::bigram {
namespace {

using testing::Corpus;

// Compares index answers with a direct search of the same text, on corpora and queries drawn from
// fixed seeds. One random source produces the file contents, the literals and the regular
// expressions; a file the direct search matches must have its bit set, while extra candidates are
// allowed. Contents are kept in a vector beside the overlay and updated together with it, so the
// direct search reads what the index has been told. The small alphabet makes matches frequent and
// mixes in case pairs, whitespace, regex metacharacters and a two-byte letter.
const std::vector<std::string> kAlphabet = {"a", "b", "c", "d", "e", "A", "B", "x", "y", " ", "\t", "\n", ".",
                                            "-", "\xc3\xa9", "(", "1", "2", "\r"};

class Random {
 public:
  explicit Random(unsigned seed) : rng_(seed) {}
  // Needs n of at least 1: for 0 the upper bound n - 1 wraps round to the largest size_t.
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
  // Text over a few letters of the alphabet, so bigram columns differ between files.
  std::string text(std::size_t max_len) {
    std::vector<std::string> letters;
    const std::size_t k = 3 + below(5);
    for (std::size_t i = 0; i < k; ++i) letters.push_back(kAlphabet[below(kAlphabet.size())]);
    std::string out;
    // The length is a target of 0 to max_len bytes; a two-byte letter added last can overshoot it
    // by one.
    const std::size_t n = below(max_len + 1);
    while (out.size() < n) out += letters[below(letters.size())];
    return out;
  }

 private:
  std::mt19937 rng_;
};

// Declared ahead because the two generators call each other: an atom may be a group holding a
// whole expression.
std::string regex_atom(Random& r, int depth);

std::string regex(Random& r, int depth) {
  std::string out;
  const std::size_t parts = 1 + r.below(4);
  for (std::size_t i = 0; i < parts; ++i) {
    std::string atom = regex_atom(r, depth);
    if (r.chance(25)) {
      static const char* reps[] = {"*", "+", "?", "{2}", "{1,3}", "{2,}", "+?", "{0}"};
      atom += reps[r.below(8)];
    }
    out += atom;
  }
  // Alternatives and groups both go one level deeper and stop at depth 2, which bounds the
  // recursion.
  if (depth < 2 && r.chance(20)) out += fmt::format("|{}", regex(r, depth + 1));
  return out;
}

std::string regex_atom(Random& r, int depth) {
  static const char* classes[] = {"[ab]", "[^a]", "[a-c]", "\\s", "\\d", "\\w", ".", "[A-C]", "[ \\t]",
                                  "[[:alpha:]]", "[a\\x01]", "[é]", "\\S", "[-.]", "\\x41", "\\n", "^", "$", "\\b"};
  // At depth 2 the draw is from 0 to 5, so the group in the default case can't come up.
  switch (r.below(depth < 2 ? 8 : 6)) {
    case 0:
    case 1:
    case 2: {
      const std::string& s = kAlphabet[r.below(kAlphabet.size())];
      // Escaped so that they stand for themselves; a bare "(" would open a group that nothing
      // closes.
      if (s == "." || s == "(" || s == "-") return fmt::format("\\{}", s);
      return s;
    }
    case 3:
      return classes[r.below(std::size(classes))];
    case 4: {
      std::string lit = r.text(4);
      if (lit.find("\\E") != std::string::npos) lit.clear();
      return fmt::format("\\Q{}\\E", lit);
    }
    case 5:
      return r.chance(50) ? "(?i)" : "x";
    default:
      return fmt::format("{}{})", r.chance(50) ? "(" : "(?:", regex(r, depth + 1));
  }
}

bool contains_folded(std::string_view text, std::string_view needle) {
  return contains_ignore_ascii_case(text, needle);
}

bool has_bit(const std::optional<Bitset>& bits, std::size_t i) {
  // No bitset means the index could not narrow the search, so every file counts as a candidate. An
  // id past the end of a bitset counts as missed.
  if (!bits) return true;
  return i / 64 < bits->size() && (((*bits)[i / 64] >> (i % 64)) & 1u);
}

TEST(NoFalseNegatives, RandomCorporaLiteralsListsAndRegexes) {
  std::size_t constrained = 0, checks = 0;
  for (unsigned seed = 1; seed <= 6; ++seed) {
    Random r(seed);
    Corpus c;
    const std::size_t n = 150 + r.below(100);
    std::vector<std::string> content;
    for (std::size_t i = 0; i < n; ++i) {
      content.push_back(r.text(i % 7 == 0 ? 1500 : 60));
      c.add(fmt::format("d{}/f{}", i % 5, i), content.back());
    }
    auto filter = c.build();
    ASSERT_TRUE(filter);
    // Changes after the build: rewritten files, deleted files, added files.
    BigramOverlay overlay(n);
    // Ten spare places for the files added below, which take ids n to n + 9.
    std::vector<bool> deleted(n + 10, false);
    for (int k = 0; k < 12; ++k) {
      const std::size_t i = r.below(n);
      content[i] = r.text(60);
      overlay.record_change(i, content[i]);
    }
    // Deletions follow the rewrites, so a file picked by both ends up deleted in the overlay as
    // well as in `deleted`.
    for (int k = 0; k < 4; ++k) {
      const std::size_t i = r.below(n);
      deleted[i] = true;
      overlay.forget_file(i);
    }
    for (int k = 0; k < 10; ++k) {
      content.push_back(r.text(60));
      overlay.record_change(content.size() - 1, content.back());
    }
    auto lock = overlay.read_lock();
    const std::size_t covered = covered_count(&*filter, &overlay, content.size());
    auto check = [&](const std::optional<Bitset>& bits, auto&& matches, const std::string& what) {
      if (bits) ++constrained;
      for (std::size_t i = 0; i < covered; ++i) {
        // Deleted files need not be candidates, and a file under two bytes has no byte pair to be
        // found by.
        if (deleted[i] || content[i].size() < 2) continue;
        ++checks;
        if (matches(content[i])) {
          ASSERT_TRUE(has_bit(bits, i)) << what << " file " << i << " seed " << seed;
        }
      }
    };

    for (int q = 0; q < 150; ++q) {
      // A literal: a piece of some file, or random text.
      const std::string& src = content[r.below(content.size())];
      // The piece may be cut short by the end of the file: starting at the last byte gives a
      // one-byte literal. Random text may be empty.
      std::string lit = src.empty() || r.chance(30) ? r.text(6) : src.substr(r.below(src.size()), 2 + r.below(8));
      check(candidates_for_literals(&*filter, &overlay, std::vector<std::string_view>{lit}),
            [&](const std::string& t) { return contains_folded(t, lit); }, fmt::format("literal {}", lit));
      std::vector<std::string> list{lit, r.text(5), r.text(7)};
      std::vector<std::string_view> views(list.begin(), list.end());
      check(candidates_for_literals(&*filter, &overlay, views),
            [&](const std::string& t) {
              // One matching literal is enough, so the list's answer has to cover the files of
              // each of its literals.
              for (const std::string& l : list)
                if (contains_folded(t, l)) return true;
              return false;
            },
            "list");
    }
    for (int q = 0; q < 400; ++q) {
      const std::string pattern = regex(r, 0);
      // The plan is made from the pattern alone, without `ci`, so the same candidates must hold
      // for both ways of matching.
      const bool ci = r.chance(50);
      auto re = GrepRegex::compile(pattern, ci);
      // Random atoms and repetitions can form a pattern the matcher rejects; there is then nothing
      // to compare with.
      if (!re) continue;
      std::optional<Bitset> bits;
      if (auto plan = plan_for_regex(pattern)) {
        bits = plan->evaluate(*filter);
        // The plan reads only the built filter. Without this merge, a file rewritten or added
        // since the build could match and still lack its bit.
        if (bits) apply_overlay(*bits, &overlay);
      }
      check(bits, [&](const std::string& t) { return re->find_at(t, 0).has_value(); }, fmt::format("regex {}", pattern));
    }
  }
  // The answers narrowed something often enough for the test to mean something.
  EXPECT_GT(constrained, 500u);
  EXPECT_GT(checks, 100000u);
}

// Expressions the matcher refuses (x-mode among them) are searched as plain text: their literal answer
// has no false negative either.
TEST(NoFalseNegatives, PatternsTheMatcherRefusesFallBackToTheirLiteral) {
  Corpus c;
  std::vector<std::string> texts = {"(?x) a b", "(?x)ab", "a b", "x (?x) a b y", "nothing", "zz(?X)", "(?<n>a)"};
  // Padding makes 37 files, so "(?" is in 5 of 37 rather than 5 of 7 and its column is less likely
  // to be dropped as too common.
  for (int i = 0; i < 30; ++i) texts.push_back(fmt::format("pad {} zq", i));
  for (std::size_t i = 0; i < texts.size(); ++i) c.add(fmt::format("f{}", i), texts[i]);
  auto filter = c.build();
  for (const char* p : {"(?x) a b", "(?<n>a)"}) {
    EXPECT_FALSE(GrepRegex::compile(p, false));
    EXPECT_FALSE(plan_for_regex(p));
    auto bits = candidates_for_literals(&*filter, nullptr, std::vector<std::string_view>{p});
    for (std::size_t i = 0; i < texts.size(); ++i)
      if (texts[i].find(p) != std::string::npos) {
        // Only files containing the pattern as plain text are checked: "(?x) a b" is in texts 0
        // and 3, "(?<n>a)" in text 6.
        EXPECT_TRUE(has_bit(bits, i)) << p << " " << i;
      }
  }
}

}  // namespace
}  // namespace quarn_search::bigram
