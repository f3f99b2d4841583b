/*
 * Exercises GlobMatcher with tables of pattern, path and expected answer, with checks on refusals
 * and batch results, and with random input. The tables go through one helper that compiles each
 * row afresh under the given options. One random run builds token lists, renders them to glob text
 * for the engine and hands the tokens themselves to a small recursive reference, so the reference
 * does no glob parsing. The other feeds arbitrary bytes. Both use fixed seeds, so a failure
 * repeats.
 */
#include "quarn/core/glob/glob_matcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quarn_search::glob;

namespace {

struct Case {
  const char* pattern;
  const char* path;
  bool expected;
};

// A pattern that fails to compile ends this helper and skips the rows after it, since ASSERT_TRUE
// returns from the current function; a wrong answer is only recorded and the loop goes on.
void run_cases(const std::vector<Case>& cases, const GlobOptions& options) {
  for (const Case& c : cases) {
    auto m = GlobMatcher::compile(c.pattern, options);
    ASSERT_TRUE(m.has_value()) << c.pattern << ": " << m.error().message();
    EXPECT_EQ(m->matches(c.path), c.expected) << "pattern " << c.pattern << " path " << c.path;
  }
}

}  // namespace

TEST(GlobMatcher, SeparatorAwareForms) {
  run_cases(
      {
          {"src/*.rs", "src/a.rs", true},
          {"src/*.rs", "src/x/a.rs", false},
          {"src/*.rs", "src/.rs", true},
          {"src/?.rs", "src/a.rs", true},
          {"src/?.rs", "src/ab.rs", false},
          {"src/?", "src/é", true},  // one character, two bytes
          {"a?b", "a/b", false},
          {"src/**/*.rs", "src/a.rs", true},
          {"src/**/*.rs", "src/x/y/a.rs", true},
          {"src/**/*.rs", "srcx/a.rs", false},
          {"**/test/*.rs", "test/a.rs", true},
          {"**/test/*.rs", "a/b/test/c.rs", true},
          {"**/test/*.rs", "a/b/test/x/c.rs", false},
          {"**/test/*.rs", "a/btest/c.rs", false},
          {"a/**", "a/x/y", true},
          {"a/**", "a/", true},
          {"a/**", "ab/x", false},
          {"**", "any/thing/at/all", true},
          {"**/", "src/lib/", true},
          {"**/", "src/lib.rs", false},
          {"a**b", "axxb", true},  // not a whole component: acts as *
          {"a**b", "ax/b", false},
          {"*", "", true},
          {"", "", true},
          {"", "a", false},
      },
      glob_set_options());
}

// Nested groups expand fully, so "{a,{b,c}x}" stands for a, bx and cx, and "c" alone fails. An
// empty alternative counts too: "{a,}.rs" includes ".rs". A negated class still may not consume
// "/".
TEST(GlobMatcher, ClassesBracesEscapes) {
  run_cases(
      {
          {"[abc].rs", "b.rs", true},
          {"[abc].rs", "d.rs", false},
          {"[a-c].rs", "c.rs", true},
          {"[!a-c].rs", "d.rs", true},
          {"[^a-c].rs", "a.rs", false},
          {"[]x].rs", "].rs", true},
          {"[!/]", "/", false},
          {"x[{]y", "x{y", true},
          {"x[,]y", "x,y", true},
          {"*[,].rs", "a,.rs", true},
          {"[é]", "é", true},
          {"{a,b}.rs", "a.rs", true},
          {"{a,b}.rs", "b.rs", true},
          {"{a,b}.rs", "c.rs", false},
          {"{a,}.rs", ".rs", true},
          {"src/{a,b}/*.rs", "src/b/x.rs", true},
          {"src/{a,b}/*.rs", "src/c/x.rs", false},
          {"{a,{b,c}x}", "cx", true},
          {"{a,{b,c}x}", "c", false},
          {"{*.rs,*.ts}", "m.ts", true},
          {"\\*.rs", "*.rs", true},
          {"\\*.rs", "a.rs", false},
          {"a\\{b", "a{b", true},
          {"A.RS", "a.rs", false},
      },
      glob_set_options());
}

TEST(GlobMatcher, NativeRouteBasenameAndDotSlash) {
  run_cases(
      {
          {"*.rs", "main.rs", true},
          {"*.rs", "src/deep/main.rs", true},
          {"*.rs", "src/main.rs/x", false},
          {"main.rs", "src/main.rs", true},
          {"main.rs", "src/domain.rs", false},
          {"{a,b}.rs", "x/y/b.rs", true},
          {"[ab]*", "x/beta", true},
          {"**", "x/y", true},
          {"./src/*.rs", "src/a.rs", true},
          {"**/test/*.rs", "a/test/b.rs", true},
          {"*a*a*a*a*b", "x/aaaaaaaab", true},
      },
      native_options());
}

// Folding must work both ways, for a range in the pattern as for a letter in the path.
TEST(GlobMatcher, CaseFoldingIsAsciiOnly) {
  GlobOptions o = glob_set_options();
  o.ascii_case_insensitive = true;
  run_cases({{"*.RS", "a.rs", true}, {"[A-C]x", "bx", true}, {"[a-c]x", "BX", true}, {"É", "é", false}}, o);
}

TEST(GlobMatcher, CompileErrors) {
  const std::vector<std::pair<std::string, GlobErrorKind>> cases = {
      {"src/[a.rs", GlobErrorKind::UnclosedClass},
      {"{a,b", GlobErrorKind::UnclosedAlternates},
      {"abc\\", GlobErrorKind::DanglingEscape},
      {"[z-a]", GlobErrorKind::InvalidRange},
      {std::string(5000, 'a'), GlobErrorKind::PatternTooLong},
      // 2^9 = 512 alternatives is past the cap.
      {"{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}", GlobErrorKind::TooManyAlternatives},
  };
  for (const auto& [pattern, kind] : cases) {
    auto m = GlobMatcher::compile(pattern, glob_set_options());
    ASSERT_FALSE(m.has_value()) << pattern;
    EXPECT_EQ(m.error().kind, kind) << pattern;
  }
  // Many groups of one alternative each stay cheap but are still bounded.
  std::string many;
  for (int i = 0; i < 100; ++i) many += "{a}";
  // The pattern has 300 bytes and expands to 1^100 = 1 alternative, so neither the byte cap nor
  // the number of expansions accounts for this refusal. Only the failure is asserted, not its
  // kind.
  EXPECT_FALSE(GlobMatcher::compile(many, glob_set_options()).has_value());
  // 2^8 = 256 alternatives is exactly the cap.
  EXPECT_TRUE(GlobMatcher::compile("{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}", glob_set_options()).has_value());
}

TEST(GlobMatcher, HostilePatternsFinish) {
  // Backtracking matchers take exponential time here; the automaton takes one pass per path.
  const std::string path = std::string(1000, 'a') + "/" + std::string(1000, 'a');
  auto m = GlobMatcher::compile("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", glob_set_options());
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE(m->matches(std::string(3000, 'a')));
  auto deep = GlobMatcher::compile("**/a*a*a*a*/**/a*a*a*b/**", glob_set_options());
  ASSERT_TRUE(deep.has_value());
  // The pattern needs a component that ends in "b" and the path has none, so every way of sharing
  // out the stars fails.
  EXPECT_FALSE(deep->matches(path));
  EXPECT_TRUE(deep->matches("x/aaaa/y/aaab/z"));
}

TEST(GlobMatcher, BatchPositionsAndCodes) {
  auto m = GlobMatcher::compile("*.rs", native_options());
  ASSERT_TRUE(m.has_value());
  std::vector<std::string_view> paths = {"a.rs", "b.ts", "x/c.rs", "d"};
  std::vector<std::uint32_t> out;
  EXPECT_EQ(m->match_batch(paths, out), BatchResult::Matched);
  EXPECT_EQ(out, (std::vector<std::uint32_t>{0, 2}));
  // match_batch appends, so positions from the previous call would otherwise remain.
  out.clear();
  std::vector<std::string_view> none = {"b.ts"};
  EXPECT_EQ(m->match_batch(none, out), BatchResult::NoMatch);
  EXPECT_TRUE(out.empty());
  std::atomic<bool> cancel{true};
  // The flag is raised beforehand and the batch has four paths, so this requires a check before
  // the first 4096 paths are done.
  EXPECT_EQ(m->match_batch(paths, out, &cancel), BatchResult::Aborted);
}

namespace {

// Random patterns over a tiny alphabet, checked against a memoised backtracking reference. Tokens:
// 'a', 'b', '/', '?', '[ab]', '*', "**/" (at a component start) and a trailing "**" (whole component).
enum class T { A, B, Slash, Any, Class, Star, DirPrefix, AnyStar };

// Tells whether the tokens from i on match the text from j on, to the end of both. The memo needs
// p.size() + 1 rows of s.size() + 1 cells, all -1 for "not computed"; each cell is then settled
// once as 0 or 1. Every call moves i forward, so the recursion ends, and the memo is never
// resized, so m stays valid across it.
bool reference(const std::vector<T>& p, std::size_t i, const std::string& s, std::size_t j,
               std::vector<std::vector<int>>& memo) {
  int& m = memo[i][j];
  if (m >= 0) return m;
  bool r = false;
  if (i == p.size()) {
    r = j == s.size();
  } else {
    switch (p[i]) {
      case T::A: r = j < s.size() && s[j] == 'a' && reference(p, i + 1, s, j + 1, memo); break;
      case T::B: r = j < s.size() && s[j] == 'b' && reference(p, i + 1, s, j + 1, memo); break;
      case T::Slash: r = j < s.size() && s[j] == '/' && reference(p, i + 1, s, j + 1, memo); break;
      case T::Any:
      // The texts hold only 'a', 'b' and '/', so "?" and "[ab]" accept the same characters.
      case T::Class:
        r = j < s.size() && s[j] != '/' && reference(p, i + 1, s, j + 1, memo);
        break;
      case T::Star:
        for (std::size_t k = j;; ++k) {
          // The rest is tried before s[k] is examined, so the star may be empty and may stop just
          // before a slash or at the end of the text.
          if (reference(p, i + 1, s, k, memo)) { r = true; break; }
          if (k >= s.size() || s[k] == '/') break;
        }
        break;
      case T::DirPrefix:
        // Empty, or anything that ends with "/".
        r = reference(p, i + 1, s, j, memo);
        for (std::size_t k = j; !r && k < s.size(); ++k)
          if (s[k] == '/') r = reference(p, i + 1, s, k + 1, memo);
        break;
      // True without looking further, which holds only because the generator puts this token last.
      case T::AnyStar: r = true; break;
    }
  }
  m = r;
  return r;
}

// Adjacent pieces can merge into other syntax, as two Star tokens would into "**", so the caller
// must avoid such pairs.
std::string render(const std::vector<T>& p) {
  std::string out;
  for (T t : p) {
    switch (t) {
      case T::A: out += 'a'; break;
      case T::B: out += 'b'; break;
      case T::Slash: out += '/'; break;
      case T::Any: out += '?'; break;
      case T::Class: out += "[ab]"; break;
      case T::Star: out += '*'; break;
      case T::DirPrefix: out += "**/"; break;
      case T::AnyStar: out += "**"; break;
    }
  }
  return out;
}

}  // namespace

TEST(GlobMatcher, AgreesWithBacktrackingReference) {
  std::uint32_t state = 12345;
  auto rnd = [&](std::uint32_t n) {
    state = state * 1664525u + 1013904223u;
    // The low bits of a generator modulo 2^32 repeat with short periods, so they are dropped
    // before the remainder is taken.
    return (state >> 8) % n;
  };
  for (int round = 0; round < 3000; ++round) {
    std::vector<T> p;
    const std::size_t len = rnd(7);
    for (std::size_t i = 0; i < len; ++i) {
      const bool at_component_start = p.empty() || p.back() == T::Slash || p.back() == T::DirPrefix;
      // Draws 0 to 6, which covers A to DirPrefix; AnyStar has the value 7 and must stay last in
      // the enum to be left out here.
      T t = static_cast<T>(rnd(7));
      if (t == T::DirPrefix && !at_component_start) t = T::A;
      if (t == T::Star && !p.empty() && p.back() == T::Star) t = T::B;
      if (t == T::Star && at_component_start && i + 1 == len) t = T::Any;  // would read as "**"
      p.push_back(t);
    }
    // The same need for a whole component limits the trailing "**" to an empty list or one that
    // ends in a slash.
    if (rnd(5) == 0 && (p.empty() || p.back() == T::Slash)) p.push_back(T::AnyStar);
    const std::string pattern = render(p);
    auto m = GlobMatcher::compile(pattern, glob_set_options());
    ASSERT_TRUE(m.has_value()) << pattern;
    // The same language with more than 63 tokens runs on the wide automaton.
    std::string wide_pattern;
    for (int k = 0; k < 70; ++k) wide_pattern += "**/";
    auto wide = GlobMatcher::compile(wide_pattern + pattern, glob_set_options());
    auto narrow = GlobMatcher::compile("**/" + pattern, glob_set_options());
    ASSERT_TRUE(wide && narrow);
    for (int k = 0; k < 20; ++k) {
      std::string s;
      const std::size_t sl = rnd(9);
      for (std::size_t i = 0; i < sl; ++i) s += "ab/"[rnd(3)];
      // Cells are indexed by position in s, so each text needs a fresh memo.
      std::vector<std::vector<int>> memo(p.size() + 1, std::vector<int>(s.size() + 1, -1));
      ASSERT_EQ(m->matches(s), reference(p, 0, s, 0, memo)) << "pattern " << pattern << " path " << s;
      ASSERT_EQ(wide->matches(s), narrow->matches(s)) << "pattern " << pattern << " path " << s;
    }
  }
}

TEST(GlobMatcher, ArbitraryPatternsNeverCrash) {
  // Patterns from outside may be any bytes: every one either compiles or reports an error, and matching
  // never reads out of bounds (checked under the sanitizers).
  const char alphabet[] = {'*', '?', '[', ']', '{', '}', ',', '\\', '/', '!', '^', '-', 'a', '.', '\xC3', '\xA9', '\xFF'};
  std::uint32_t state = 99;
  // The state must start non-zero, since shifts and xors would keep zero at zero for ever.
  auto rnd = [&](std::uint32_t n) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state % n;
  };
  int compiled = 0;
  for (int round = 0; round < 5000; ++round) {
    std::string pattern, path;
    // The array has no terminating NUL, so sizeof is exactly the number of choices. Bytes are
    // drawn one by one, so broken UTF-8 sequences can occur.
    for (std::uint32_t i = 0, n = rnd(12); i < n; ++i) pattern += alphabet[rnd(sizeof alphabet)];
    for (std::uint32_t i = 0, n = rnd(12); i < n; ++i) path += alphabet[rnd(sizeof alphabet)];
    for (const auto& options : {glob_set_options(), native_options()}) {
      auto m = GlobMatcher::compile(pattern, options);
      if (!m) continue;
      ++compiled;
      (void)m->matches(path);
      (void)m->matches("");
    }
  }
  // Of at most 10000 compilations over 1000 must succeed; otherwise the matching calls above would
  // hardly be exercised.
  EXPECT_GT(compiled, 1000);
}
