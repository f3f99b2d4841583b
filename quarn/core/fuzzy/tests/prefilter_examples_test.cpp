// Windows and decisions of the prefilters on the documented cases, for every class and budget.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quarn/core/fuzzy/prefilter/prefilters.h"
#include "quarn/core/fuzzy/tests/prefilter_support.h"

namespace quarn_search::neo_plinket::test {
namespace {

// All bits set, an offset where no window can begin, so a rejection fits in the same column as a
// start.
constexpr std::uint64_t kReject = ~std::uint64_t{0};

// A window runs from first, where a match may begin, to end, one past the last byte where it may
// finish. Both count bytes, in Unicode mode too. Rows are filled by position, so the field order
// is fixed, and cm stands last because most rows leave it out.
struct Case {
  const char* label;
  std::string needle;
  std::uint16_t budget;
  bool unicode;
  std::string haystack;
  std::uint64_t first;  // kReject: no match
  std::uint64_t end;
  CaseMatching cm = CaseMatching::Ignore;
};

std::string rep(char c, std::size_t n) { return std::string(n, c); }
// Repeats a whole string, needed for characters such as "€" that take several bytes and do not fit
// in a char.
std::string rep(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SingleKind kind = typo_kind(c.needle, c.budget, c.unicode, c.cm);
    // No form is named here. The rows labelled "fixed order rejects" hold for Form::Production and
    // not for Form::General, so a different default would make them fail.
    std::optional<CandidateWindow> got = run_sse(kind, c.haystack);
    std::optional<CandidateWindow> want;
    // For kReject the expected value stays empty and the end of the row is not looked at.
    if (c.first != kReject) want = CandidateWindow{c.first, c.end};
    EXPECT_EQ(describe(got), describe(want)) << c.label << ": needle '" << c.needle << "' budget " << c.budget
                                             << " haystack '" << c.haystack << "'";
    // The scalar backend decides the same.
    EXPECT_EQ(describe(run_prefilter<common::simd::Scalar>(kind, bytes(c.haystack), c.haystack.size())),
              describe(want))
        << c.label << " (scalar)";
  }
}

// With n characters and a budget of k, at least n - k have to be found in order. So a window
// begins at one of the first k + 1 needle characters and ends at one of the last k + 1. For "abcd"
// with k = 2, "DxxAxxbxx" gives 3 to 7: the D is the fourth character and cannot begin a match,
// and the b at byte 6 ends it. The end is the last such character in the haystack, so "abcxxc"
// gives 0 to 6 although "abc" is complete at 3.
TEST(AsciiPrefilter, WindowsAndDecisions) {
  std::string dots(5000, '.');
  // The f lands at byte 100 and the b at 102, so the window is 100 to 103 out of 5000 bytes.
  dots.replace(100, 3, "f_b");
  // Forty bytes fill a 32-byte block and leave a rest of 8, so bytes above 0x7F reach both.
  std::string hi(40, '\x80');
  // When n is not larger than k nothing has to be found, and the window is the whole haystack: 0
  // to 4 for "zzzz", 0 to 0 for an empty one. With n = k + 1 a single character is enough.
  // Paddings of 15 and 31 bytes place a match across a block border. "bdac" holds two characters
  // of "abcd" in order, so it fails with k = 1 and passes with k = 2.
  check({
      {"k0 last c after the match", "abc", 0, false, "xxaxbxcxaxxc", 2, 12},
      {"k0 end is the last c", "abc", 0, false, "xaxbxcxc", 1, 8},
      {"k0 path", "fb", 0, false, "foo/bar/baz", 0, 9},
      // The scored span then starts one byte earlier, at 2: the lone d at byte 0 stays outside it.
      {"k0 first c after a d", "cd", 0, false, "daacbbcxd", 3, 9},
      {"k0 order matters", "ab", 0, false, "ba", kReject, 0},
      {"k1 one left out", "ab", 1, false, "ba", 0, 2},
      {"k0 case-insensitive", "foo", 0, false, "xFOOx", 1, 4},
      {"k0 case-sensitive", "foo", 0, false, "xFOOx", kReject, 0, CaseMatching::Respect},
      {"k0 repeated byte needs two", "aa", 0, false, "ab", kReject, 0},
      {"k1 repeated byte", "aa", 1, false, "ab", 0, 1},
      {"k0 across the 32-byte border", "ab", 0, false, rep('x', 31) + "ab", 31, 33},
      {"k1 across the 16-byte border", "abc", 1, false, rep('x', 15) + "ab", 15, 17},
      {"k2 across the 16-byte border", "abcd", 2, false, rep('x', 15) + "ab" + rep('x', 20), 15, 17},
      {"k2 n <= k: not run", "ab", 2, false, "zzzz", 0, 4},
      {"k2 n <= k: empty haystack", "ab", 2, false, "", 0, 0},
      {"k3 three left out", "abcdefg", 3, false, "axcxexg", 0, 7},
      {"k0 high bytes never match", "ab", 0, false, hi, kReject, 0},
      {"k1 high bytes never match", "abc", 1, false, hi, kReject, 0},
      {"k1 trace", "abc", 1, false, "xxaxxbxxcxx", 2, 9},
      {"k1 b left out", "abc", 1, false, "xxaxxcxx", 2, 6},
      {"k1 reversed", "abc", 1, false, "xxcxxaxx", kReject, 0},
      {"k2 start among first three", "abcd", 2, false, "DxxAxxbxx", 3, 7},
      {"k2 case-sensitive", "abcd", 2, false, "DxxAxxbxx", kReject, 0, CaseMatching::Respect},
      {"k2 n = k+1", "abc", 2, false, "xxcxx", 2, 3},
      {"k2 n = k+1 none", "abc", 2, false, "xxxxx", kReject, 0},
      {"k3 n = k+1 out of order", "abcd", 3, false, "xxdxxaxx", 2, 6},
      {"k0 long haystack, short window", "fb", 0, false, dots, 100, 103},
      {"k0 empty", "a", 0, false, "", kReject, 0},
      {"k1 empty, n > k", "ab", 1, false, "", kReject, 0},
      {"k1 substituted", "abcd", 1, false, "abxd", 0, 4},
      {"k1 transposed", "abcd", 1, false, "bdac", kReject, 0},
      {"k2 transposed twice", "abcd", 2, false, "bdac", 0, 4},
      {"k1 first from byte 1", "abc", 1, false, "xxbxxcxx", 2, 6},
      {"k4 one of five", "abcde", 4, false, "xxexx", 2, 3},
      {"k3 one of five not enough", "abcde", 3, false, "xxexx", kReject, 0},
      {"k1 window past the used text", "abc", 1, false, "abcxxc", 0, 6},
      {"k1 b before a", "abc", 1, false, "xbxaxbc", 1, 7},
  });
}

TEST(AsciiPrefilter, NulNeedleByteNeverMatchesTheTailFill) {
  for (std::uint16_t k : {0, 1, 2, 3}) {
    // The NUL is appended as a char, because a string literal with a NUL inside would be cut off
    // there on conversion to std::string.
    std::string needle = std::string("a") + '\0' + "bcd";
    // Lengths just beside 16 and 32, and a single byte, leave the last block partly filled, with
    // the a as its last real byte.
    for (std::size_t len : {1u, 15u, 17u, 31u, 33u}) {
      // The budget of 3 is the sharpest case: two of the five characters are then enough, and the
      // haystack holds one, the a. A NUL found in the fill would be the second and let the
      // haystack pass.
      SingleKind kind = typo_kind(needle, k, false);
      std::string hay(len, 'x');
      hay.back() = 'a';  // the NUL would be "found" right after this a in a zero-filled tail
      std::optional<CandidateWindow> w = run_sse(kind, hay);
      EXPECT_FALSE(w) << "k " << k << " len " << len;
    }
  }
}

// "Ⓐ" is E2 92 B6 and its small form is E2 93 90, while "⓶" is E2 93 B6: the leading bytes of one
// with the last byte of the other. After 20 bytes of padding it counts as an end and gives 26;
// close by, in the first block, it does not, and the end is 3. "Ѐ" mixes the two forms of "р" in
// the same way, which moves an end from 44 to 78.
TEST(UnicodePrefilter, ZeroBudget) {
  // Offsets stay in bytes: in "a€é" the é takes bytes 4 and 5, so the end is 6. A sequence may
  // cross a block border, as the é at bytes 15 and 16 does, but a sequence that the haystack cuts
  // short never counts.
  check({
      {"two-byte character", "é", 0, true, "café", 3, 5},
      {"variant form", "É", 0, true, "café", 3, 5},
      {"case-sensitive", "É", 0, true, "café", kReject, 0, CaseMatching::Respect},
      {"no multi-character case", "ß", 0, true, "SS", kReject, 0},
      {"byte offsets", "aé", 0, true, "a€é", 0, 6},
      {"sequence across blocks", "aé", 0, true, "a" + rep('x', 14) + "é", 0, 17},
      {"sequence cut by the end", "€", 0, true, "xx\xE2\x82", kReject, 0},
      {"invalid haystack", "é", 0, true, "caf\xE9", kReject, 0},
      {"order", "ab", 0, true, "ba", kReject, 0},
      {"window", "ab", 0, true, "xxba_ab", 3, 7},
      {"from the variant", "ab", 0, true, "xaxb", 1, 4},
      {"one byte needle", "x", 0, true, "yyx", 2, 3},
      // The backward end search lets the leading bytes of one form pair with the last byte of the other.
      {"backward search mixes forms", "Ⓐ", 0, true, "Ⓐ" + rep('x', 20) + "⓶", 0, 26},
      {"forward block keeps forms whole", "Ⓐ", 0, true, "Ⓐxxx⓶", 0, 3},
      {"mixed last character", "abр", 0, true,
       "a" + rep('x', 20) + "b" + rep('x', 20) + "р" + rep('x', 30) + "ab" + "Ѐ", 0, 78},
      {"without the mixed one", "abр", 0, true,
       "a" + rep('x', 20) + "b" + rep('x', 20) + "р" + rep('x', 30) + "ab" + "y", 0, 44},
      {"long haystack", "ab", 0, true, rep('x', 2000) + "a" + rep('y', 50) + "b", 2000, 2052},
      {"empty", "a", 0, true, "", kReject, 0},
  });
}

// Larger budgets follow the same rule on whole characters. In "xxdxxabcdefxxa" with k = 3 the d at
// byte 2 may begin, being the fourth needle character, and the f at 10 ends the window at 11; the
// a at 13 is not among the last four and cannot move the end. "Ή" mixes the bytes of "ω" and "Ω"
// and does not count, so "ΉbcΉ" gives 2 to 4.
TEST(UnicodePrefilter, GeneralBudget) {
  check({
      {"k1 left out a", "aé", 1, true, "xé", 1, 3},
      {"k3 start at d", "abcdef", 3, true, "xxdxxabcdefxxa", 2, 11},
      {"k3 reversed", "abcdef", 3, true, "fedcba", kReject, 0},
      {"k3 n <= k", "abc", 3, true, rep('z', 40), 0, 40},
      {"k3 n <= k empty", "abc", 3, true, "", 0, 0},
      {"k3 one of four", "abcd", 3, true, "dcba", 0, 4},
      {"k3 across blocks", "abcd", 3, true, "xd" + rep('x', 37) + "a", 1, 40},
      {"k3 d then c", "abcd", 3, true, "d" + rep('x', 20) + "c", 0, 22},
      {"k3 last alone", "abcdx", 3, true, "xxxxx", kReject, 0},
      {"k3 three left out", "abcdef", 3, true, rep('x', 18) + "ab" + rep('x', 27) + "c" + rep('x', 24), 18, 48},
      {"k3 mixed sequence is no occurrence", "aωbc", 3, true, "ΉbcΉ", 2, 4},
      {"k3 end over ranges", "abcdef", 3, true, "zzabcdef" + rep('x', 70), 2, 8},
      {"k3 multi-byte tail", "aébcdef", 3, true, "aé" + rep('q', 18) + "bcdef" + rep("€", 20), 0, 26},
      {"k3 zzdzz", "abcd", 3, true, "zzdzz", 2, 3},
      {"k3 whole forms", "աաաա", 3, true, "ձԱ", 2, 4},
      {"k3 mixed forms", "աաաա", 3, true, "ձԡ", kReject, 0},
      {"k3 needle ccbda", "ccbda", 3, true, "aeXdebad", 3, 8},
      {"k3 four missing", "abcdefgh", 3, true, "abcd____", kReject, 0},
      {"k4 a_c_e_g_", "abcdefgh", 4, true, "a_c_e_g_", 0, 7},
      {"k3 a_c_e_g_", "abcdefgh", 3, true, "a_c_e_g_", kReject, 0},
  });
}

// With one typo a match begins at the first or second needle character and ends at the last or
// last but one. In "cab" the c cannot begin a match for "abc", so the window is 1 to 3. A mixed
// byte sequence counts as a character left out: "aΉbc" passes on a, b and c, while "ΉbcΉ" lacks
// two and fails.
TEST(UnicodePrefilter, OneTypoForm) {
  // Nothing matches after the "ab", so the end stays at 2: the b, last but one in the needle,
  // closes the window when the c is missing.
  std::string ab30 = "ab" + rep('x', 30);
  check({
      {"trace", "abc", 1, true, "xxaxxbxxcxx", 2, 9},
      {"b left out", "abc", 1, true, "xxaxxxxxcxx", 2, 9},
      {"two left out", "abc", 1, true, "xxaxxxxxxxx", kReject, 0},
      {"variant forms", "abc", 1, true, "xxAxxBxxCxx", 2, 9},
      {"last left out", "abc", 1, true, ab30, 0, 2},
      {"bc", "abc", 1, true, "bc", 0, 2},
      {"bca", "abc", 1, true, "bca", 0, 2},
      {"cab", "abc", 1, true, "cab", 1, 3},
      {"b alone", "ab", 1, true, "b", 0, 1},
      {"ba", "ab", 1, true, "ba", 0, 2},
      {"far b", "ab", 1, true, rep('x', 40) + "b", 40, 41},
      {"window past the used text", "abc", 1, true, "abcxxc", 0, 6},
      {"b before a", "abc", 1, true, "xbxaxbc", 1, 7},
      {"variant of ω", "aωbc", 1, true, "aΩbc", 0, 5},
      {"mixed sequence left out", "aωbc", 1, true, "aΉbc", 0, 5},
      {"two missing", "aωbc", 1, true, "ΉbcΉ", kReject, 0},
      {"end over ranges", "abcdef", 1, true, "abcdef" + rep('x', 40), 0, 6},
      {"end over ranges 2", "abcdef", 1, true, "zzabcdef" + rep('x', 70), 2, 8},
      {"é at lane 15", "aéb", 1, true, "a" + rep('x', 14) + "éb", 0, 18},
      {"four bytes, 12", "a𝄞b", 1, true, "a" + rep('x', 12) + "𝄞b", 0, 18},
      {"four bytes, 13", "a𝄞b", 1, true, "a" + rep('x', 13) + "𝄞b", 0, 19},
      {"four bytes, 14", "a𝄞b", 1, true, "a" + rep('x', 14) + "𝄞b", 0, 20},
      {"four bytes first", "𝄞ab", 1, true, "x𝄞yyb", 1, 8},
      {"multi-byte tail", "aébcdef", 1, true, "aé" + rep('q', 18) + "bcdef" + rep("€", 20), 0, 26},
      {"three letters, too many", "abcdef", 1, true, "badcfe", kReject, 0},
      {"swap", "abcdef", 1, true, "acbdef", 0, 6},
      {"one character needle", "x", 1, true, "abc", 0, 3},
      {"one character needle, empty", "x", 1, true, "", 0, 0},
      {"ba none in order", "abc", 1, true, "ba", kReject, 0},
      {"across chunks", "éx", 1, true, rep('z', 15) + "éx", 15, 18},
      // Here the fixed order of work rejects what the exact rule passes.
      {"fixed order rejects", "aabcbbdbdb", 1, true, "bcabbaaadaadccabcbbabdb", kReject, 0},
  });
}

// With two typos the last three needle characters may end a window. In "RÉSUMÉ.md" the closing É
// ends at byte 8, but the m at byte 9 also counts, so the end is 10. In "resume.txt" plain e is
// not é; r, s, u and m are the four characters needed, and the end is 5. "dcba" fails for "abcd"
// because two characters in order are needed, while a budget of 3 accepts it.
TEST(UnicodePrefilter, TwoTypoForm) {
  check({
      {"xyz", "abc", 2, true, "xyz", kReject, 0},
      {"a", "abc", 2, true, "a", 0, 1},
      {"cba", "abc", 2, true, "cba", 0, 3},
      {"dcba", "abcd", 2, true, "dcba", kReject, 0},
      {"bcd", "abcd", 2, true, "xxxxbxxxcd", 4, 10},
      {"bd", "abcd", 2, true, "xxxxbxxxxd", 4, 10},
      {"ace", "abcde", 2, true, "ace", 0, 3},
      {"aec", "abcde", 2, true, "aec", kReject, 0},
      {"path", "mainrs", 2, true, "src/main.rs", 4, 11},
      {"hello", "hlo", 2, true, "hello world", 0, 10},
      {"w not among the first three", "xyzw", 2, true, "w" + rep('q', 30) + "xy", 31, 33},
      {"mixed sequence not counted", "abр", 2, true, "abрzzЀ", 0, 4},
      {"résumé plain", "résumé", 2, true, "resume.txt", 0, 5},
      {"résumé upper", "résumé", 2, true, "RÉSUMÉ.md", 0, 10},
      {"one two-byte char", "abcd", 2, true, "é", kReject, 0},
      {"exact", "abcd", 2, true, "abcd", 0, 4},
      {"far", "abcd", 2, true, rep('x', 5000) + "abcd", 5000, 5004},
      {"wide", "abcd", 2, true, "a" + rep('x', 2000) + "bcd", 0, 2004},
      {"n <= k", "ab", 2, true, "", 0, 0},
      {"xaxxxd", "abcd", 2, true, "xaxxxd", 1, 6},
      {"xd", "abcd", 2, true, "xd", kReject, 0},
      {"cjk", "中文字", 2, true, "x中x文x", 1, 8},
      {"38 bytes", "abcdef", 2, true, "xxaxxbxxxxxxxxxxxxcxxdxxxxexxxxxxxxxxf", 2, 38},
      // The fixed order of work rejects these although the needle less two characters occurs in them.
      {"fixed order rejects 1", "cababdbd", 2, true, "xxxxxxxxxxxxaxacaadbd", kReject, 0},
      {"fixed order rejects 2", "hcbfaagacacee", 2, true, "EFGAFAGHFBEBFFAHHHEGGGCDFABDBDHAGAAACEEGDBBDAACB",
       kReject, 0},
      {"fixed order rejects 3", "aghagbgeeb", 2, true, "agadfaddbbeddeecfhaeefbeeffbecgb", kReject, 0},
  });
}

// The general form passes what the fixed order of work drops, with the window the exact rule gives.
TEST(UnicodePrefilter, GeneralFormPassesTheFixedFormsCounterexamples) {
  struct G {
    std::string needle, hay;
    std::uint16_t k;
    CandidateWindow window;
  };
  // In the first row nine of the ten needle characters, all but the first d, occur in order from
  // the a at byte 2 to the b at byte 22, which gives the window 2 to 23.
  for (const G& g : std::vector<G>{{"aabcbbdbdb", "bcabbaaadaadccabcbbabdb", 1, {2, 23}},
                                   {"cababdbd", "xxxxxxxxxxxxaxacaadbd", 2, {12, 21}}}) {
    SingleKind kind = typo_kind(g.needle, g.k, true);
    // One kind goes through both forms, so the difference lies in the form alone. Making the two
    // agree would change one of these results.
    EXPECT_EQ(describe(run_sse(kind, g.hay, Form::General)), describe(g.window)) << g.needle;
    EXPECT_FALSE(run_sse(kind, g.hay, Form::Production)) << g.needle;
  }
}

// The public entry points are the Native instances of the same templates.
TEST(PrefilterEntryPoints, EachClassAndBudget) {
  std::string hay = "xxaxxbxxcxx";
  // These kinds are not const because the general forms write to the typo scratch inside them.
  SingleKind a0 = typo_kind("abc", 0, false), a1 = typo_kind("abc", 1, false), a2 = typo_kind("abc", 2, false),
             a3 = typo_kind("abcd", 3, false);
  SingleKind u0 = typo_kind("abc", 0, true), u1 = typo_kind("abc", 1, true), u2 = typo_kind("abc", 2, true),
             u3 = typo_kind("abcd", 3, true);
  const auto* h = bytes(hay);
  // The a at byte 2 and the c at byte 8 give 2 to 9 for each budget. The needle "abcd" with k = 3
  // gives the same, since its missing d is one of the three typos allowed.
  EXPECT_EQ(prefilter_ascii(*a0.fuzzy(), h, hay.size()), (CandidateWindow{2, 9}));
  EXPECT_EQ(prefilter_ascii_typos_one(*a1.fuzzy(), h, hay.size()), (CandidateWindow{2, 9}));
  EXPECT_EQ(prefilter_ascii_typos_two(*a2.fuzzy(), h, hay.size()), (CandidateWindow{2, 9}));
  EXPECT_EQ(prefilter_ascii_typos(*a3.fuzzy(), h, hay.size()), (CandidateWindow{2, 9}));
  EXPECT_EQ(prefilter_unicode(*u0.fuzzy(), h, hay.size()), (CandidateWindow{2, 9}));
  EXPECT_EQ(prefilter_unicode_typos_one(*u1.fuzzy(), h, hay.size()), (CandidateWindow{2, 9}));
  EXPECT_EQ(prefilter_unicode_typos_two(*u2.fuzzy(), h, hay.size()), (CandidateWindow{2, 9}));
  EXPECT_EQ(prefilter_unicode_typos(*u3.fuzzy(), h, hay.size()), (CandidateWindow{2, 9}));
  // The call above has sized the scratch: four entries after a budget of 3.
  EXPECT_EQ(a3.fuzzy()->typo_scratch.size(), 4u);

  // start() steps back one byte, so the byte before the first match can still decide a delimiter
  // or capital bonus. From 1 it reaches 0, which allows the start bonus, and with the end at 9 the
  // span covers a haystack of 9 bytes but not one of 10.
  CandidateWindow w{1, 9};
  EXPECT_EQ(w.start(), 0u);
  EXPECT_TRUE(w.prefix_allowed());
  EXPECT_TRUE(w.whole_haystack(9));
  EXPECT_FALSE(w.whole_haystack(10));
  // From 2 the span begins at 1, so byte 0 is outside it: a match at the front of the span is not
  // at the start of the haystack and gets no start bonus. Bytes are left out at both ends, so the
  // span is not the whole.
  ScoredWindow s = scored_window(CandidateWindow{2, 9}, 11);
  EXPECT_EQ(s.start, 1u);
  EXPECT_EQ(s.end, 9u);
  EXPECT_FALSE(s.prefix_allowed);
  EXPECT_FALSE(s.whole);
}

}  // namespace
}  // namespace quarn_search::neo_plinket::test
