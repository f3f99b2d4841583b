// The shared scanning steps, each driven on its own.
#include "quarn/core/definition/line_cursor.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "quarn/core/definition/definition.h"

namespace quarn_search::definition {
namespace {

std::string text_of(const LineCursor& c, const OptSpan& s) {
  return s ? std::string(c.view(*s)) : std::string("<none>");
}

// Runs a span-yielding step on `line` and returns the text of its span ("<none>" for no span).
template <typename Step>
std::string run(std::string_view line, Step step) {
  // The cursor starts at byte 0 and is dropped on return, so a test that also checks the final
  // position has to build its own cursor.
  LineCursor c(line);
  const OptSpan s = step(c);
  return text_of(c, s);
}

TEST(DefinitionEntry, UnknownLanguagesAnswerFalse) {
  // Covers all six bytes of "fn foo", so a false answer for that line comes from the language id
  // and not from a range that misses the name. For the empty line the same range reaches past the
  // end.
  const MatchRange r{0, 6};
  for (int lang : {0, 18, 31, 255}) {
    for (std::string_view line : {"fn foo", "def foo(x):", "int foo(void) {", ""}) {
      EXPECT_FALSE(is_definition(static_cast<LanguageId>(lang), line, {&r, 1}, false));
      EXPECT_FALSE(find_definition_name(static_cast<LanguageId>(lang), line).has_value());
    }
  }
}

// In plain mode one non-empty range that overlaps the name is enough; in fuzzy mode the rows
// expect each range to be non-empty and to lie inside the name. So {2, 4} fails in fuzzy mode
// although it shares byte 3 with the name 3..6. An empty range needs its own test: {5, 5} starts
// before 6 and ends after 3, yet must not count. Without ranges the answer is false in both modes.
TEST(NameMatches, PlainAndFuzzyRanges) {
  const OptSpan foo = Span{3, 6};  // the "foo" of "fn foo"
  struct Row {
    std::vector<MatchRange> ranges;
    bool fuzzy;
    bool expected;
  };
  const std::vector<Row> rows = {
      {{{4, 5}}, false, true},          {{{0, 4}}, false, true},
      {{{6, 9}}, false, false},         {{{0, 3}}, false, false},
      {{{5, 5}}, false, false},         {{{5, 5}, {3, 6}}, false, true},
      {{{3, 4}, {5, 6}}, true, true},   {{{3, 4}, {6, 7}}, true, false},
      {{{3, 4}, {4, 4}}, true, false},  {{}, false, false},
      {{}, true, false},                {{{3, 6}}, true, true},
      {{{2, 4}}, true, false},          {{{9, 3}}, false, false},  // reversed = empty
  };
  for (const Row& r : rows) {
    // Two rows have no ranges, so the message must test for that before it reads ranges[0].
    EXPECT_EQ(name_matches(foo, r.ranges, r.fuzzy), r.expected)
        << "first range " << (r.ranges.empty() ? -1 : int(r.ranges[0].start)) << " fuzzy "
        << r.fuzzy;
  }
  // Wide enough to cover a name anywhere in a short line, which shows that a missing name alone
  // forces false in both modes.
  const MatchRange any{0, 100};
  EXPECT_FALSE(name_matches(std::nullopt, {&any, 1}, false));
  EXPECT_FALSE(name_matches(std::nullopt, {&any, 1}, true));
}

TEST(ScanIdentifier, Spans) {
  {
    // The two blanks and the "r#" prefix are consumed but stay out of the span: type occupies
    // bytes 4..8, and the cursor stops at 8, on the parenthesis.
    LineCursor c("  r#type(");
    const OptSpan s = scan_identifier(c);
    ASSERT_TRUE(s);
    EXPECT_EQ(c.view(*s), "type");
    EXPECT_EQ(s->start, 4u);
    EXPECT_EQ(c.pos, 8u);
    EXPECT_EQ(c.peek(), '(');
  }
  EXPECT_EQ(run("$x", scan_identifier), "$x");
  EXPECT_EQ(run("_1", scan_identifier), "_1");
  // Both bytes of a two-byte UTF-8 letter count as identifier bytes, so the span never splits the
  // character.
  EXPECT_EQ(run("\xC3\xA9", scan_identifier), "\xC3\xA9");
  EXPECT_EQ(run("9a", scan_identifier), "<none>");
  EXPECT_EQ(run("(x", scan_identifier), "<none>");
  EXPECT_EQ(run("", scan_identifier), "<none>");
  EXPECT_EQ(run("\x0bx", scan_identifier), "<none>");  // vertical tab is not a blank
  EXPECT_EQ(run("\t\n\f\r x", scan_identifier), "x");
  // The prefix with nothing after it yields no name, while a lone "r" on the next line is an
  // ordinary identifier.
  EXPECT_EQ(run("r#", scan_identifier), "<none>");
  EXPECT_EQ(run("r", scan_identifier), "r");
  EXPECT_EQ(run("abc-def", scan_identifier), "abc");
  // The 39-byte name is longer than two 16-byte blocks, so the scan has to finish on a partial
  // one.
  EXPECT_EQ(run("a23456789012345678901234567890123456789!", scan_identifier),
            "a23456789012345678901234567890123456789");
}

TEST(IdentifierRun, VectorScanAgreesWithScalar) {
  // The fixed seed, used with plain remainders instead of a library distribution, gives the same
  // buffers on every run, so a failing round can be repeated.
  std::mt19937 rng(7);
  std::vector<unsigned char> buf(80);
  for (int round = 0; round < 20000; ++round) {
    // Mostly identifier bytes, so runs cross the 16-byte blocks.
    for (auto& b : buf) {
      const unsigned pick = rng() % 10;
      // The remainder 7 picks among the seven listed bytes and leaves out the literal's
      // terminating zero. About one byte in ten is drawn from the full 0..255 range, which
      // supplies the run ends.
      b = pick == 0 ? static_cast<unsigned char>(rng() % 256) : static_cast<unsigned char>("aZ_$9\x80\xff"[rng() % 7]);
    }
    // The length can be anything from 0 to 80. The buffer beyond it still holds mostly identifier
    // bytes, so a block scan that ignores the limit would report a later end than the scalar one.
    const std::size_t len = rng() % (buf.size() + 1);
    // The position may equal the length, which covers an empty run.
    const std::size_t pos = len == 0 ? 0 : rng() % (len + 1);
    ASSERT_EQ(ident_run_end(buf.data(), pos, len), ident_run_end_scalar(buf.data(), pos, len));
  }
  // Tries each byte value at offset 20, inside the second 16-byte block. An identifier byte lets
  // the run reach 40; another byte must stop it at exactly 20.
  for (unsigned b = 0; b < 256; ++b) {
    unsigned char line[40];
    for (auto& x : line) x = 'a';
    line[20] = static_cast<unsigned char>(b);
    const std::size_t expect = is_ident_char(static_cast<unsigned char>(b)) ? 40 : 20;
    EXPECT_EQ(ident_run_end(line, 0, 40), expect) << b;
  }
}

TEST(EatSteps, CharAndLiteral) {
  LineCursor c("  *  & =>x");
  // A failed eat_char still moves over leading blanks, but it leaves the unmatched character in
  // place for the next attempt.
  EXPECT_FALSE(eat_char(c, '&'));
  EXPECT_EQ(c.pos, 2u);  // after the blanks
  EXPECT_TRUE(eat_char(c, '*'));
  eat_optional_char(c, '&');
  EXPECT_EQ(c.pos, 6u);
  // Two of the three bytes match here. The failed attempt must take neither, or the "=>" on the
  // next line could not be eaten.
  EXPECT_FALSE(eat_literal(c, "=>>"));
  EXPECT_TRUE(eat_literal(c, "=>"));
  EXPECT_EQ(c.peek(), 'x');
  EXPECT_FALSE(eat_char(c, 'y'));
  EXPECT_TRUE(eat_char(c, 'x'));
  EXPECT_FALSE(eat_char(c, 'x'));
  EXPECT_TRUE(c.at_end());
}

TEST(SkipQuoted, EscapesAndEnds) {
  {
    // The escaped quote at byte 3 does not end the string; the one at byte 5 does, which leaves
    // the cursor at 6.
    LineCursor c("\"a\\\"b\" rest");
    EXPECT_TRUE(skip_quoted(c));
    EXPECT_EQ(c.pos, 6u);
  }
  // Strings that never close must fail. The second ends in a backslash, so skipping the escaped
  // byte must not carry the scan past the end; in the third the last quote is itself escaped.
  for (std::string_view line : {"\"abc", "\"abc\\", "\"abc\\\"", "\""}) {
    LineCursor c(line);
    EXPECT_FALSE(skip_quoted(c)) << line;
  }
}

// Angle groups let a lone apostrophe pass, as in a lifetime, and do not take the ">" of "->" or
// "=>" for a close. In parentheses an apostrophe opens a quoted part, so "(a')" never closes.
// Closers inside quotes are ignored in both kinds, and "(a)b)" stops at 3, right after the
// matching close.
TEST(SkipBalanced, GenericAndParenthesisGroups) {
  struct Row {
    std::string_view line;
    unsigned char open, close;
    bool ok;
    std::size_t end;  // pos after success
  };
  const std::vector<Row> rows = {
      {"<'a, T>", '<', '>', true, 7},
      {"<T: 'static>", '<', '>', true, 12},
      {"<F: Fn() -> u8>", '<', '>', true, 15},
      {"<a=>b>", '<', '>', true, 6},
      {"<\"x>\">", '<', '>', true, 6},
      {"<a", '<', '>', false, 0},
      {"x<a>", '<', '>', false, 0},
      {"(a(b)c)", '(', ')', true, 7},
      {"('a')", '(', ')', true, 5},
      {"(\")\")", '(', ')', true, 5},
      {"(\"\\\")\")", '(', ')', true, 7},
      {"(a)b)", '(', ')', true, 3},
      {"(a')", '(', ')', false, 0},
      {"((a)", '(', ')', false, 0},
      {"(", '(', ')', false, 0},
      {"  (x)", '(', ')', true, 5},
      {"(`)`)", '(', ')', true, 5},
  };
  for (const Row& r : rows) {
    LineCursor c(r.line);
    EXPECT_EQ(skip_balanced(c, r.open, r.close), r.ok) << r.line;
    // The position is checked only after success; the 0 in the failing rows is a filler.
    if (r.ok) {
      EXPECT_EQ(c.pos, r.end) << r.line;
    }
  }
}

// Finding no attribute is a success that leaves the cursor at 0, which is why "# [a] " and "#!a "
// return true. Failure is kept for a group that opens and does not close, including one whose
// bracket is swallowed by an open quote.
TEST(SkipAttributes, Groups) {
  struct Row {
    std::string_view line;
    bool ok;
    std::size_t pos;
  };
  const std::vector<Row> rows = {
      {"#[a] ", true, 5},    {"#![a] ", true, 6},  {"#[a]#[b]", true, 8}, {"#[[a]] ", true, 7},
      {"#['a'] ", true, 7},  {"fn x", true, 0},     {"#[a(')] ", false, 0}, {"#[a ", false, 0},
      {"# [a] ", true, 0},   {"#!a ", true, 0},
  };
  for (const Row& r : rows) {
    LineCursor c(r.line);
    EXPECT_EQ(skip_attributes(c), r.ok) << r.line;
    if (r.ok) {
      EXPECT_EQ(c.pos, r.pos) << r.line;
    }
  }
}

TEST(SkipDecorators, Forms) {
  for (std::string_view line :
       {"@a ", "@a.b ", "@a::b ", "@a:b ", "@a . b ", "@ a ", "@a(x) ", "@a (x) ", "@a @b ",
        "@a@b ", "@a.b.c(x(y)) ", "@a(')') ", "x", ""}) {
    LineCursor c(line);
    EXPECT_TRUE(skip_decorators(c)) << line;
    // Every line here is consumed to its end, trailing blank included, except "x": it has no
    // decorator, so the expected position is 1 - 1 = 0.
    EXPECT_EQ(c.pos, line.size() - (line == "x" ? 1 : 0)) << line;
  }
  for (std::string_view line : {"@a. ", "@a( ", "@1 ", "@a::(x) ", "@"}) {
    LineCursor c(line);
    EXPECT_FALSE(skip_decorators(c)) << line;
  }
  // One argument group belongs to a decorator. The step succeeds and stops on the second group, so
  // the caller finds "(" where a definition should begin.
  LineCursor c("@a(x)(y) ");
  EXPECT_TRUE(skip_decorators(c));
  EXPECT_EQ(c.pos, 5u);  // on the second "("
}

// Unlike the eating steps, a peek puts back even the blanks it crossed, whether or not it matched.
// The keyword must be a whole word in lower case: " types" and "Class" are refused.
TEST(PeekSteps, RestoreThePosition) {
  LineCursor c("  type x");
  EXPECT_TRUE(peek_type_keyword(c));
  EXPECT_EQ(c.pos, 0u);
  LineCursor d(" types");
  EXPECT_FALSE(peek_type_keyword(d));
  EXPECT_EQ(d.pos, 0u);
  for (std::string_view w : {"enum", "union", "struct", "class"}) {
    LineCursor e(w);
    EXPECT_TRUE(peek_aggregate_keyword(e)) << w;
    EXPECT_EQ(e.pos, 0u);
  }
  LineCursor f("Class");
  EXPECT_FALSE(peek_aggregate_keyword(f));
}

TEST(PathNames, Variants) {
  {
    // Looking for a further separator also consumes the blank after c, so the cursor ends on the
    // parenthesis.
    LineCursor c("a.b.c (");
    const OptSpan s = scan_qualified_name(c);
    EXPECT_EQ(text_of(c, s), "c");
    EXPECT_EQ(c.peek(), '(');
  }
  EXPECT_EQ(run("a :: b", scan_qualified_name), "b");
  // A single colon does not join segments here, though it does in scan_lua_name. A separator that
  // has been read must be followed by a name, so "a." gives none instead of falling back to a.
  EXPECT_EQ(run("a:b", scan_qualified_name), "a");
  EXPECT_EQ(run("a.", scan_qualified_name), "<none>");
  EXPECT_EQ(run("a.1", scan_qualified_name), "<none>");
  EXPECT_EQ(run("a. r#b", scan_qualified_name), "b");
  EXPECT_EQ(run("obj:method", scan_lua_name), "method");
  EXPECT_EQ(run("a.b::c:d", scan_lua_name), "d");
  EXPECT_EQ(run("App\\Models\\User", scan_php_name), "User");
  EXPECT_EQ(run("App\\", scan_php_name), "<none>");
  EXPECT_EQ(run("self.valid?", scan_ruby_name), "valid?");
  EXPECT_EQ(run("save !", scan_ruby_name), "save !");
  EXPECT_EQ(run("a::b!", scan_ruby_name), "b!");
  // A closed type-argument group is crossed only when a dot follows it. "Map<K, V>::x" therefore
  // ends at Map, and an unclosed group leaves the name before it standing.
  EXPECT_EQ(run("List<T>.second", scan_kotlin_name), "second");
  EXPECT_EQ(run("Map<K, V>::x", scan_kotlin_name), "Map");
  EXPECT_EQ(run("A<B<C>>.d.e", scan_kotlin_name), "e");
  EXPECT_EQ(run("Foo<T", scan_kotlin_name), "Foo");
  EXPECT_EQ(run("Foo<T>.", scan_kotlin_name), "<none>");
  {
    LineCursor c("Foo<T> (x)");
    const OptSpan s = scan_kotlin_name(c);
    EXPECT_EQ(text_of(c, s), "Foo");
    EXPECT_EQ(c.pos, 3u);  // back at the segment's end
  }
}

TEST(MlAndShellNames, Forms) {
  EXPECT_EQ(run("rec f", scan_ml_name), "f");
  EXPECT_EQ(run("private inline rec x", scan_ml_name), "x");
  // The first word is taken as a modifier and the second is not accepted as the name, so nothing
  // is left to return.
  EXPECT_EQ(run("rec rec", scan_ml_name), "<none>");
  EXPECT_EQ(run("foo-bar()", scan_shell_name), "foo-bar");
  EXPECT_EQ(run("a.b:c", scan_shell_name), "a.b:c");
  EXPECT_EQ(run("x$y-z", scan_shell_name), "x$y-z");
  EXPECT_EQ(run("a/b", scan_shell_name), "a");
  EXPECT_EQ(run("a-$b", scan_shell_name), "a-");  // "$" only inside the first run
  EXPECT_EQ(run("-a", scan_shell_name), "<none>");
}

// is_upper_snake needs a capital first and then accepts capitals, digits and underscores, so "_1"
// fails. first_word may begin with a digit, unlike scan_identifier. find_literal returns an
// optional because 0 is a valid position, and it must cope with text shorter than the literal.
TEST(ByteStringFunctions, Helpers) {
  EXPECT_TRUE(is_upper_snake("FOO"));
  EXPECT_TRUE(is_upper_snake("F_1"));
  EXPECT_TRUE(is_upper_snake("A1"));
  EXPECT_FALSE(is_upper_snake("Foo"));
  EXPECT_FALSE(is_upper_snake("_"));
  EXPECT_FALSE(is_upper_snake("_1"));
  EXPECT_FALSE(is_upper_snake("A1b"));
  EXPECT_FALSE(is_upper_snake(""));
  EXPECT_EQ(first_word("  9abc def"), "9abc");
  EXPECT_EQ(first_word("\tvirtual int"), "virtual");
  EXPECT_EQ(first_word("(x"), "");
  EXPECT_EQ(find_literal("a=>b", "=>"), 1u);
  EXPECT_EQ(find_literal("a=b>", "=>"), std::nullopt);
  EXPECT_EQ(find_literal("=", "=>"), std::nullopt);
  EXPECT_TRUE(is_from_keyword("from"));
  EXPECT_FALSE(is_from_keyword("From"));
  EXPECT_FALSE(is_from_keyword("fromage"));
}

// The cursor starts just after the name. A type annotation may come first and may hold an arrow of
// its own: in ": (a: A) => B = (a) => b" the "=" of the first arrow must not be taken for the
// assignment. A parenthesised value counts only if an arrow follows, so " = (x)" is refused.
TEST(FunctionValue, AfterAName) {
  for (std::string_view rest :
       {" = () => 1", " = x => x", " = async (x) => 1", " = async function() {}", " = function",
        " = class", ": Type = () => {}", ": (a: A) => B = (a) => b", " = <T>(x: T) => x",
        " = (a): Promise<X> => {", " = (x) : T => 1", " = async x => x", "=()=>1"}) {
    LineCursor c(rest);
    EXPECT_TRUE(is_function_value(c)) << rest;
  }
  for (std::string_view rest :
       {" = 1", " == 1", " = x", " = async", " = (x)", " = (x): T", " = classy", ": T;",
        ": T = x", "", " ", ": (a", " = = () => 1"}) {
    LineCursor c(rest);
    EXPECT_FALSE(is_function_value(c)) << rest;
  }
}

TEST(MethodSignature, ForFoo) {
  // Scans the leading word first, because both checks expect the cursor just past it and take the
  // word's span as an argument.
  const auto sig = [](std::string_view line, bool member) {
    LineCursor c(line);
    const OptSpan word = scan_identifier(c);
    if (!word) return std::string("<none>");
    const OptSpan s = member ? is_member_definition(c, *word) : is_method_signature(c, *word);
    return text_of(c, s);
  };
  for (std::string_view line :
       {"foo() {", "foo(): void;", "foo?(): void", "foo<T>(x: T): T {", "foo = () => {}",
        "foo? = () => 1", "foo(a)\t{"}) {
    EXPECT_EQ(sig(line, false), "foo") << line;
  }
  // A bare "foo()" or "foo();" reads the same as a call, so a signature needs a body, a return
  // type or a function value.
  for (std::string_view line :
       {"foo()", "foo();", "foo!()", "foo: () => void", "foo: string", "foo = 1",
        "foo(a) extends {"}) {
    EXPECT_EQ(sig(line, false), "<none>") << line;
  }
  for (std::string_view w :
       {"do", "if", "for", "try", "new", "case", "else", "lock", "with", "await", "catch",
        "match", "throw", "using", "while", "yield", "assert", "delete", "return", "sizeof",
        "switch", "typeof", "foreach"}) {
    // The text after the word has the shape of a method with a body, so the word alone must cause
    // the refusal.
    EXPECT_EQ(sig(std::string(w) + "() {", true), "<none>") << w;
  }
  for (std::string_view w : {"If", "iff", "each", "constructor"}) {
    EXPECT_EQ(sig(std::string(w) + "() {", true), std::string(w)) << w;
  }
}

// Without the prefix flag a name needs something before it, such as a return type; "foo(x);"
// passes only with the flag. "Foo::Foo() {" is accepted as a constructor because the last segment
// repeats the one before it, while "Foo::foo() {" is not. After the parameters "=" refuses the
// line but "=>" does not, and an indented line needs a word such as virtual or explicit.
TEST(CDeclarator, WithAndWithoutPrefix) {
  const auto decl = [](std::string_view line, bool prefix) {
    LineCursor c(line);
    const OptSpan s = scan_c_declarator(c, prefix);
    if (!s) return std::string("<none>");
    // The offset tells equal words apart: in "Foo::Foo() {" the result must be the one at 5, not
    // the one at 0.
    return std::string(c.view(*s)) + "@" + std::to_string(s->start);
  };
  struct Row {
    std::string_view line;
    bool prefix;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"int foo(void) {", false, "foo@4"},
      {"int foo(void);", false, "foo@4"},
      {"std::vector<int> foo(void)", false, "foo@17"},
      {"int *foo(int)", false, "foo@5"},
      {"int foo[3](x)", false, "foo@4"},
      {"int foo(int a,", false, "foo@4"},
      {"int foo(x) => y", false, "foo@4"},
      {"int foo(x) noexcept {", false, "foo@4"},
      {"void Foo::foo() const {", false, "foo@10"},
      {"Foo::Foo() {", false, "Foo@5"},
      {"Foo::~Foo() {", false, "Foo@6"},
      {"foo(x);", false, "<none>"},
      {"Foo::foo() {", false, "<none>"},
      {"int foo", false, "<none>"},
      {"int foo(x) = 0;", false, "<none>"},
      {"int foo(x) == y", false, "<none>"},
      {"int foo(x), y", false, "<none>"},
      {"int foo(x).z", false, "<none>"},
      {"int FOO(x);", false, "<none>"},
      {"int sizeof(x)", false, "<none>"},
      {"int foo:bar(x)", false, "<none>"},
      {"int (*foo)(int)", false, "<none>"},
      {"Foo::<T>foo() {", false, "<none>"},
      {"Foo::<T>Foo() {", false, "Foo@8"},
      {"foo(x);", true, "foo@0"},
      {"int (*foo)(int)", true, "int@0"},
      {"    int foo(x);", false, "<none>"},
      {"\tint foo(x);", false, "<none>"},
      {"    virtual int foo(x);", false, "foo@16"},
      {" explicit foo(x);", false, "foo@10"},
      {"   explicit X(int);", false, "<none>"},
      {"int __attribute__((x))", false, "<none>"},
      {"(x)", true, "<none>"},
  };
  for (const Row& r : rows) EXPECT_EQ(decl(r.line, r.prefix), r.expected) << r.line;
}

// The name is normally the last one before the closing semicolon, so "S1, S2;" yields S2;
// semicolons inside a brace group do not end the search. When the body stays open on the line, as
// in " struct Foo {", the tag is used instead.
TEST(TypedefName, AfterTheKeyword) {
  struct Row {
    std::string_view rest;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {" int Foo;", "Foo@5"},
      {" void (*fp)(int);", "fp@8"},
      {" struct { int x; } Foo;", "Foo@19"},
      {" struct Foo Foo;", "Foo@12"},
      {" unsigned long size_t;", "size_t@15"},
      {" struct S { int a; } S1, S2;", "S2@25"},
      {" struct Foo{int x;}Bar;", "Bar@19"},
      {" enum : int X;", "X@12"},
      {" struct Foo {", "Foo@8"},
      {" struct S { int a; ", "S@8"},
      {" void (**fp)(int);", "<none>"},
      {" int x { ;", "<none>"},
      {" int a[3", "<none>"},
      {" int f(int);", "int@7"},
      {" struct __attribute__((packed)) Foo {", "Foo@32"},
      {"", "<none>"},
  };
  for (const Row& r : rows) {
    LineCursor c(r.rest);
    const OptSpan s = scan_typedef_name(c);
    const std::string got = s ? std::string(c.view(*s)) + "@" + std::to_string(s->start) : "<none>";
    EXPECT_EQ(got, r.expected) << r.rest;
  }
}

}  // namespace
}  // namespace quarn_search::definition
