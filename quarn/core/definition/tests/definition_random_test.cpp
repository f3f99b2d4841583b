// Seeded random lines and ranges for every language kind: the detector must stay inside the line
// (checked with guard pages, and by the sanitizers in the sanitizer build), must answer
// consistently with its own name span, and must never allocate (counted by replacing the global
// allocation functions in this binary).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/testing/counting_allocator.h"
#include "quarn/core/definition/definition.h"
#include "quarn/core/definition/import_line.h"
#include "quarn/core/definition/line_cursor.h"
#include "quarn/core/language/suffix_table.h"

namespace quarn_search {
namespace {

// Pieces that steer the scanners into their deeper paths, mixed with arbitrary bytes.
constexpr std::string_view kTokens[] = {
    "fn", "pub", "(crate)", "const", "static", "mut", "extern", "\"C\"", "macro_rules", "!",
    "def", "class", "async", "@", "@a", "@a.b(", "func", "var", "type", "function", "export",
    "default", "get", "set", "as", "from", "=>", "->", "local", "struct", "enum", "union",
    "template", "typedef", "namespace", "concept", "#define", "#", "[[", "]]", "#[", "#![",
    "virtual", "explicit", "inline", "public", "private", "override", "fun", "val", "object",
    "let", "rec", "module", "type", "'a", "('a,", "data", "newtype", "instance", "::", ":",
    ".", ",", ";", "=", "==", "(", ")", "<", ">", "[", "]", "{", "}", "'", "\"", "`", "\\",
    "r#", "$", "?", "*", "&", "~", "^", "-", "+", "/", "%", " ", "  ", "\t", "\v", "\f", "\r",
    "\n", "foo", "Foo", "FOO_API", "x", "_", "\xC3\xA9", "\xFF", "\x80", "9", "import",
    "use", "require", "defmodule", "defp", "threadlocal", "interface", "protocol", "operator",
    "sizeof", "return", "if", "do", "final", "extends",
};

std::string random_line(std::mt19937& rng) {
  std::string line;
  const std::size_t target = rng() % 4 == 0 ? rng() % 600 : rng() % 80;
  while (line.size() < target) {
    if (rng() % 6 == 0) {
      line.push_back(static_cast<char>(rng() % 256));
    } else {
      line += kTokens[rng() % std::size(kTokens)];
    }
  }
  return line;
}

std::vector<MatchRange> random_ranges(std::mt19937& rng, std::size_t len) {
  std::vector<MatchRange> ranges(rng() % 4);
  const auto bound = static_cast<std::uint32_t>(len + 3);
  for (auto& r : ranges) {
    switch (rng() % 5) {
      case 0: r = {static_cast<std::uint32_t>(rng()), static_cast<std::uint32_t>(rng())}; break;
      case 1: r = {UINT32_MAX - 1, UINT32_MAX}; break;
      default: {
        const std::uint32_t a = static_cast<std::uint32_t>(rng() % bound);
        const std::uint32_t b = static_cast<std::uint32_t>(rng() % bound);
        r = {std::min(a, b), rng() % 8 == 0 ? a : std::max(a, b)};
      }
    }
  }
  return ranges;
}

// Two-page buffers with an inaccessible page after (tail) or before (head) the usable one, so a
// read one byte past either end of a line faults even without sanitizers.
class GuardedBuffer {
 public:
  GuardedBuffer() {
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    base_ = static_cast<unsigned char*>(
        mmap(nullptr, 3 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base_ == MAP_FAILED) std::abort();
    mprotect(base_, page_, PROT_NONE);
    mprotect(base_ + 2 * page_, page_, PROT_NONE);
  }
  ~GuardedBuffer() { munmap(base_, 3 * page_); }
  std::size_t capacity() const { return page_; }
  std::string_view at_tail(std::string_view s) {
    unsigned char* dst = base_ + 2 * page_ - s.size();
    std::memcpy(dst, s.data(), s.size());
    return {reinterpret_cast<const char*>(dst), s.size()};
  }
  std::string_view at_head(std::string_view s) {
    std::memcpy(base_ + page_, s.data(), s.size());
    return {reinterpret_cast<const char*>(base_ + page_), s.size()};
  }

 private:
  std::size_t page_ = 0;
  unsigned char* base_ = nullptr;
};

struct Sample {
  std::string line;
  std::vector<MatchRange> ranges;
};

std::vector<Sample> make_samples(std::uint32_t seed, int count) {
  std::mt19937 rng(seed);
  std::vector<Sample> samples;
  samples.reserve(count);
  for (int i = 0; i < count; ++i) {
    Sample s;
    s.line = random_line(rng);
    s.ranges = random_ranges(rng, s.line.size());
    samples.push_back(std::move(s));
  }
  return samples;
}

// Every kind with rules, plus kinds that must answer false at once.
constexpr std::array<int, 21> kLanguages{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10,
                                         11, 12, 13, 14, 15, 16, 17, 18, 100, 255};

// Runs every entry point on one line; returns a checksum so nothing is optimised away.
// Contains no allocation of its own, so the allocation counter sees only the library.
std::size_t exercise(std::string_view line, std::span<const MatchRange> ranges, bool& consistent) {
  std::size_t sum = 0;
  for (int lang : kLanguages) {
    const auto id = static_cast<LanguageId>(lang);
    const std::optional<NameSpan> span = find_definition_name(id, line);
    if (span && (span->start > span->end || span->end > line.size())) consistent = false;
    for (bool fuzzy : {false, true}) {
      const bool answer = is_definition(id, line, ranges, fuzzy);
      if (answer != definition::name_matches(span, ranges, fuzzy)) consistent = false;
      sum += answer ? 1 : 0;
    }
    sum += span ? span->end : 0;
  }
  sum += is_import_line(line) ? 1 : 0;
  sum += static_cast<std::size_t>(language_from_suffix(line));
  return sum;
}

TEST(DefinitionRandom, StaysInsideTheLineAndAgreesWithItsSpan) {
  const std::vector<Sample> samples = make_samples(20260917, 50000);
  GuardedBuffer guard;
  std::size_t checksum = 0;
  bool consistent = true;
  for (const Sample& s : samples) {
    if (s.line.size() > guard.capacity()) continue;
    checksum += exercise(guard.at_tail(s.line), s.ranges, consistent);
    checksum += exercise(guard.at_head(s.line), s.ranges, consistent);
    ASSERT_TRUE(consistent) << "line: [" << s.line << "]";
  }
  EXPECT_NE(checksum, 0u);
}

TEST(DefinitionRandom, EveryPrefixOfAKnownDefinition) {
  // Cutting a definition line anywhere exercises every "end of line" branch of its rule set.
  const std::vector<std::pair<int, std::string>> lines = {
      {1, "#[a(\"x\")] pub(crate) const unsafe extern \"C\" fn foo<T>() {}"},
      {2, "@a.b(c=d('e')) async def *&foo(x):"},
      {3, "func (s *Server[K]) Start() error {"},
      {4, "@a(b) export default async function* foo<T>(x: T): Promise<X> => {"},
      {4, "export const foo: (a: A) => B = async <T>(x: T): Promise<X> => {"},
      {5, "local local function M.sub:foo(a, b)"},
      {6, "[[x]] template <class T, class U = std::less<T>> static struct ALIGN(16) Foo final : B {"},
      {6, "typedef struct __attribute__((packed)) Foo { int x[3]; } Bar;"},
      {7, "[A] @B(\"x\") public static <T extends C<T>> List<T> Foo::~Foo(int x) => 1;"},
      {8, "@file:JvmName(\"x\") internal inline fun <reified T> Map<K, V>.Entry.foo() {"},
      {9, "@a(x(y)) final override protected def a.b::foo[T](x: T) = x"},
      {10, "@available(iOS 13, *) public class func *&foo() {"},
      {11, "public private def Foo::bar ?"},
      {12, "defmodule MyApp.Accounts::User do"},
      {13, "pub extern \"a\\\"b\" threadlocal fn *&write()"},
      {14, "#[A('x')] #![B] final public static function *&foo($a)"},
      {15, "function r#my-func.x:y () {"},
      {16, "private let rec inline module type type 'a ' b ('c, 'd) t = int"},
      {17, "module A.B.C (x) where"},
      {17, "foo x y | x > 0 = 1"},
  };
  GuardedBuffer guard;
  bool consistent = true;
  for (const auto& [lang, full] : lines) {
    ASSERT_TRUE(find_definition_name(static_cast<LanguageId>(lang), full).has_value()) << full;
    for (std::size_t n = 0; n <= full.size(); ++n) {
      const std::string_view cut = guard.at_tail(std::string_view(full).substr(0, n));
      const MatchRange r{0, static_cast<std::uint32_t>(n)};
      (void)exercise(cut, {&r, 1}, consistent);
    }
  }
  EXPECT_TRUE(consistent);
}

TEST(DefinitionRandom, NoAllocation) {
  const std::vector<Sample> samples = make_samples(77, 4000);
  bool consistent = true;
  std::size_t checksum = 0;
  const std::size_t before = common::testing::allocations();
  for (const Sample& s : samples) checksum += exercise(s.line, s.ranges, consistent);
  const std::size_t after = common::testing::allocations();
  EXPECT_EQ(after - before, 0u) << "allocations during " << samples.size() << " lines";
  EXPECT_TRUE(consistent);
  EXPECT_NE(checksum, 0u);
  // The counter itself works.
  const std::size_t probe = common::testing::allocations();
  void* p = ::operator new(16);  // a direct call, which the compiler may not elide
  ::operator delete(p);
  EXPECT_GT(common::testing::allocations(), probe);
}

}  // namespace
}  // namespace quarn_search
