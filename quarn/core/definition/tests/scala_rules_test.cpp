/*
 * Fixes the name the Scala rules find in a single line, with guillemets around the expected word
 * and no marks where nothing may be found. A second test checks that hits on the other words of a
 * definition line are not taken for the definition.
 */
#include "quarn/core/definition/tests/rule_table.h"

namespace quarn_search::testing {
namespace {

// In a dotted or "::" path the last segment is the name, so "def a.b.foo" gives "foo" and a path
// ending in a dot gives nothing. An annotation may carry one balanced argument list, in which
// quoted or backticked parentheses do not count; a second list, as in "@a(1)(2)", leaves the row
// without a name.
TEST(ScalaRules, Table) {
  check_marked_rows(LanguageId::Scala, {
      "def «foo»() = 1", "def «foo»(x: Int): Int = {", "  def «foo» = 1", "def «foo»[T](x: T) = x",
      "private def «foo»() = 1", "override def «foo»() = 1",
      "final override protected def «foo»() = 1", "implicit def «foo»(x: Int): String = \"\"",
      "inline def «foo» = 1", "transparent inline def «foo» = 1",
      "def Foo.«foo»() = 1", "def a.b.«foo» = 1", "def a::«foo» = 1", "def a. = 1",
      "def `foo` = 1", "def +(x: Int) = 1",
      "class «Foo» {", "case class «Foo»(x: Int)", "abstract class «Foo»", "sealed trait «Foo»",
      "object «Foo» {", "case object «Foo»", "enum «Foo» {", "trait «Foo»[T]", "type «Foo» = Int",
      "opaque type «Foo» = Int",
      "val «foo» = 1", "var «foo»: Int = 1", "lazy val «foo» = 1", "implicit val «foo»: Int = 1",
      "val (foo, bar) = t",
      "given foo: Int = 1", "extension (x: Int) def foo = 1", "foo()", "return foo",
      "Def foo", "CLASS Foo", "define foo",
      // annotations
      "@tailrec def «foo»() = 1", "@inline final def «foo»() = 1", "@a.b.C def «foo»() = 1",
      "@a:b def «foo»() = 1", "@a::b def «foo»() = 1", "@a ( 1 ) def «foo»() = 1",
      "@a(1) @b def «foo»() = 1", "@a(x(y)) def «foo»() = 1", "@a(\")\") def «foo»() = 1",
      "@a(')') def «foo»() = 1", "@a(`)`) def «foo»() = 1",
      "@a(1)(2) def foo() = 1", "@a( def foo() = 1", "@a(x(y) def foo() = 1",
      "@a[T] def foo() = 1", "@a. def foo() = 1", "[a] def foo() = 1",
  });
}

// The name is the second "foo" at {23, 26}; the qualifier "Foo" at {19, 22} is outside it.
TEST(ScalaRules, Ranges) {
  const std::string_view line = "@tailrec final def Foo.foo() = 1";
  check_range_rows(LanguageId::Scala, {
      {line, {occurrence(line, "def")}, false, false},
      {line, {occurrence(line, "final")}, false, false},
      {line, {occurrence(line, "tailrec")}, false, false},
      {line, {occurrence(line, "Foo")}, false, false},
      {line, {occurrence(line, "foo")}, false, true},
  });
}

}  // namespace
}  // namespace quarn_search::testing
