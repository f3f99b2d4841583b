/*
 * Pins down the names that one rule set finds in the lines of Java and related languages, with
 * rows for C#, Dart and Groovy forms as well. Marked rows state the expected name in place and
 * unmarked rows expect none, so adding or removing a pair of guillemets changes what is demanded.
 * The range table then confirms that annotations, modifiers and types on a definition line do not
 * count as the name.
 */
#include "quarn/core/definition/tests/rule_table.h"

namespace quarn_search::testing {
namespace {

// A type or a modifier must come before the name: int foo(); and public Foo(int x) { count, while
// foo() { and Foo(int x) { look like calls. Unlike in the C family, indentation does not rule out
// a prototype. A path can stand in for the type when it repeats its own name, so Foo::Foo() {
// counts and Foo::foo() { does not.
TEST(JavaFamilyRules, Table) {
  // What follows the parameters decides too: a body, =>, throws or a colon is accepted, but a
  // comma, a dot, = or a second closing parenthesis is not. A list still open at the end of the
  // line is accepted, since it may continue on the next. Annotations in front must be complete, so
  // @Test( without its closing parenthesis gives nothing.
  check_marked_rows(LanguageId::JavaFamily, {
      "public void «foo»() {", "void «foo»() {", "public static int «foo»(int x) {",
      "String «foo»() {", "List<String> «foo»() {", "Foo< Bar > «foo»() {", "int[][] «foo»() {",
      "int «foo»[]() {", "String? «foo»() {", "String ? «foo»() {", "A::B «foo»() {",
      "int «foo»();", "    int «foo»();", "int «foo»()", "void «foo»(int x",
      "void «foo»() => bar();", "public void «foo»() throws Exception {",
      "public int «foo»() { return 1; }", "void «foo»(int x) : x = 1 {",
      "foo() {", "  foo(x) {", "  Foo(int x) {", "foo();", "x.foo();", "return foo(x);",
      "int foo;", "int foo = 3;", "var foo = 3;", "final foo = 3;", "Foo foo = new Foo();",
      "public static final int foo = 3;", "void foo", "void foo;", "void foo {",
      "void foo()) {", "void foo(), bar() {", "void foo().bar {", "void foo() = 3",
      "void foo() == 3",
      // a modifier makes one word enough
      "public «Foo»(int x) {", "public «foo»() {", "public «Foo»() : base() {", "public «FOO»();",
      "Foo() : super() {",
      // constructors
      "Foo::«Foo»() {", "Foo::~«Foo»() {", "Foo::<T>«Foo»() {", "Foo::foo() {", "Foo::~foo() {",
      "Foo::<T>foo() {",
      // type parameter lists
      "public <T> T «foo»(T x) {", "<T> void «foo»(T x) {",
      "public <T extends Comparable<T>> void «foo»(T x) {", "public static <T> List<T> «foo»() {",
      "void «foo»<T>() {", "static void «foo»<T>() {",
      // qualified types, Dart forms
      "java.util.List<String> foo() {", "Map.Entry<K, V> foo() {", "factory «Foo»() {",
      "factory Foo.foo() {", "set «foo»(int v) {", "int get foo => 1;",
      // annotations and attributes
      "@Override public void «foo»() {", "@a.b.Test public void «foo»() {",
      "@Test @Ignore void «foo»() {", "@Test() void «foo»() {", "@ Test void «foo»() {",
      "@a::b void «foo»() {", "@a:b void «foo»() {", "[A][B] void «foo»() {",
      "[A] [B] void «foo»() {", "[B] @A void «foo»() {",
      "@SuppressWarnings(\"unchecked\") void «foo»() {",
      "@Test. void foo() {", "@Test(  void foo() {", "[A void foo() {",
      "public @Nullable String foo() {",
      // type declarations
      "public class «Foo» {", "class «Foo» extends Bar {", "public interface «Foo» {",
      "interface «IFoo»<T> {", "enum «Foo» {", "record «Point»(int x, int y) {}",
      "struct «Foo» {", "mixin «Foo» on Bar {", "typedef «Foo» = int Function(int);",
      "public partial class «Foo»<T> where T : new() {", "public abstract sealed class «Foo»",
      "enum «class» Foo",
      // namespaces
      "namespace Foo.«Bar» {", "namespace Foo::«Bar»", "namespace «Foo»;",
      // Groovy def
      "def «foo»()", "def «foo» = 3", "def *«foo»() {", "def &«foo»() {", "def *&«foo»() {",
      "def &*foo() {", "def 1foo", "def", "def «String» foo() {",
      // extension
      "extension Foo on Bar {",
      // modifiers
      "late final int foo;", "required int foo;", "override fun «foo»() {",
      "async void «foo»() {", "external void «foo»();", "protected internal virtual void «foo»() {",
      // statements
      "case foo:", "return foo;", "throw foo();", "using foo;", "lock (foo) {",
      "foreach (var foo in bar) {", "default:", "public default void «foo»() {",
  });
}

// The name foo covers bytes 28 to 31. The word int occurs at 24 to 27 and again at 32 to 35, close
// on both sides, and neither place overlaps the name.
TEST(JavaFamilyRules, Ranges) {
  const std::string_view line = "@Override public static int foo(int x) {";
  check_range_rows(LanguageId::JavaFamily, {
      {line, {occurrence(line, "Override")}, false, false},
      {line, {occurrence(line, "public")}, false, false},
      {line, {occurrence(line, "int")}, false, false},
      {line, {occurrence(line, "foo")}, false, true},
  });
}

}  // namespace
}  // namespace quarn_search::testing
