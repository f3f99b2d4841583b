/*
 * Pins which word of a Kotlin line counts as the defined name and which match ranges count as hits
 * on it. The first test passes marked lines to check_marked_rows, which compares exact byte
 * offsets; the second passes one line with hand-placed ranges to check_range_rows. Both reach
 * is_definition, so name finding and range comparison are exercised together.
 */
#include "quarn/core/definition/tests/rule_table.h"

namespace quarn_search::testing {
namespace {

// A type-parameter list that does not close, as in "fun <T foo() {", leaves no name, and neither
// does a receiver whose dot is followed by "(". After val the first identifier is taken, not the
// end of a path, so "val Foo.foo: Int" yields Foo.
TEST(KotlinRules, Table) {
  check_marked_rows(LanguageId::Kotlin, {
      "fun «foo»() {", "fun «foo»(x: Int): Int = x", "  fun «foo»() {", "private fun «foo»() {",
      "override suspend fun «foo»() {", "internal inline fun <reified T> «foo»() {",
      "tailrec fun «foo»() {", "expect fun «foo»()", "external fun «foo»()",
      // receivers and type parameters
      "fun String.«foo»() {", "fun <T> List<T>.«foo»(): T {", "fun<T> «foo»() {",
      "fun List<String>.«foo»() {", "fun Map<K, V>.Entry.«foo»() {", "fun Foo::«foo»() {",
      "infix fun Int.«foo»(x: Int) {", "fun `foo`() {", "fun <T foo() {", "fun List<T>.() {",
      // declarations
      "class «Foo» {", "data class «Foo»(val x: Int)", "sealed class «Foo»", "enum class «Foo» {",
      "object «Foo» {", "companion object «Foo» {", "interface «Foo»", "typealias «Foo» = Bar",
      "value class «Foo»(val x: Int)", "annotation class «Foo»", "inner class «Foo»",
      "fun «interface» Foo {",
      // properties
      "val «foo» = 3", "var «foo»: Int = 3", "private val «foo» by lazy {", "const val «foo» = 3",
      "lateinit var «foo»: String", "override val «foo» = 3", "val «Foo».foo: Int",
      // annotations
      "@JvmStatic fun «foo»() {", "@a fun «foo»() {", "@ a fun «foo»() {", "@a.b.C fun «foo»() {",
      "@file:JvmName(\"Foo\") fun «foo»() {", "@Suppress(\"UNCHECKED_CAST\") fun «foo»() {",
      "[a] fun foo() {",
      // not definitions
      "foo()", "return foo", "import foo", "package foo", "init {",
      "constructor(x: Int) : this() {", "Fun foo()", "funny foo()",
  });
}

TEST(KotlinRules, Ranges) {
  // The name foo lies at bytes 31..34, so the ranges for fun (20..23) and String (24..30) miss it.
  const std::string_view line = "@JvmStatic override fun String.foo() {";
  check_range_rows(LanguageId::Kotlin, {
      {line, {occurrence(line, "fun")}, false, false},
      {line, {occurrence(line, "override")}, false, false},
      {line, {occurrence(line, "JvmStatic")}, false, false},
      {line, {occurrence(line, "String")}, false, false},
      {line, {occurrence(line, "foo")}, false, true},
  });
}

}  // namespace
}  // namespace quarn_search::testing
