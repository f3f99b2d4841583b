/*
 * Checks that def and class lines yield their name through indentation, async and decorators. The
 * table fixes the spans; the range test then shows that one shared byte is enough for a plain
 * match and that a decorator's own name does not count.
 */
#include "quarn/core/definition/tests/rule_table.h"

namespace quarn_search::testing {
namespace {

// One "*" and then one "&" may precede the name, in that order. In the last row the literal is
// split after "\x0b" because d, e and f are hex digits and would otherwise join the escape.
TEST(PythonRules, Table) {
  check_marked_rows(LanguageId::Python, {
      "def «foo»(x):", "    async def «bar»(self):", "\tdef «bar»(self):",
      "async async def «baz»():", "async class «Foo»:", "async", "async def", "def", "class",
      "def *",
      "def *«foo»", "def &«foo»", "def * & «foo»", "def *&«foo»", "def **foo", "def && foo",
      "def & *foo",
      "def «$foo»", "def «f\xC3\xB3o»():", "def 1foo", "def(x)",
      "DEF foo", "Class Foo", "ASYNC def foo", "define = 1", "def_foo = 1", "class_ = 2",
      "deffoo",
      "def «foo».bar(x)", "class «Foo»(Base):",
      // decorators
      "@app.route('/x') def «foo»():", "@a.b(c=d('e')) async def «foo»():", "@a @b def «foo»",
      "@a(b)def «foo»", "@ decorator def «foo»", "@dataclass class «Foo»:",
      "@a(')') def «foo»", "@a('(') def «foo»", "@a(')) def foo",
      "@a:b def «foo»", "@a::b::c def «foo»", "@a . b def «foo»", "@a::def foo", "@a: def foo",
      "@a(1)(2) def foo", "@a( def foo", "@a, def foo", "@.a def foo", "@a. def foo",
      "@property", "@decorator",
      // not definitions
      "foo = 1", "foo = lambda x: x", "self.foo = 1", "# def foo", "", "\x0b" "def foo",
  });
}

TEST(PythonRules, Ranges) {
  const std::string_view line = "def foo(x):";
  // foo at 1..4 belongs to the decorator; the defined name is bar at 9..12.
  const std::string_view deco = "@foo def bar():";
  check_range_rows(LanguageId::Python, {
      {line, {{4, 7}}, false, true},   // the span is bytes 4..7
      {line, {{0, 3}}, false, false},  // only the keyword
      {line, {{6, 9}}, false, true},   // overlaps the last byte
      {line, {{8, 9}}, false, false},  // the parameter
      {deco, {occurrence(deco, "foo")}, false, false},
      {deco, {occurrence(deco, "bar")}, false, true},
  });
}

}  // namespace
}  // namespace quarn_search::testing
