/*
 * Pins down which word the Rust rules treat as the name a source line defines, and when a search
 * hit on that line counts as hitting the definition. Each row is a single line tested alone;
 * guillemets mark the expected name, and a row without them expects none. The second test keeps
 * the line fixed and varies byte ranges against the name.
 */
#include "quarn/core/definition/tests/rule_table.h"

namespace quarn_search::testing {
namespace {

// The word right after the keyword is taken even when it looks like a keyword itself, so "static
// ref FOO" yields "ref". At most one '*' and then one '&' may stand before a function name: "* &"
// passes, "&*" and "**" do not. Brackets inside a quoted attribute argument do not close the
// attribute, while an unclosed quote leaves the row without a name.
TEST(RustRules, Table) {
  check_marked_rows(LanguageId::Rust, {
      // functions and their modifiers
      "fn «foo»() {}", "  fn «foo»()", "pub fn «foo»", "pub(crate) fn «foo»",
      "pub (crate)  fn «foo»", "pub(in crate::a) fn «foo»", "async fn «foo»",
      "async unsafe fn «foo»", "pub unsafe fn «foo»", "default fn «foo»",
      "unsafe extern \"C\" fn «foo»(", "extern fn «foo»", "extern \"C\" fn «foo»",
      "pub pub fn «foo»", "fn *«foo»()", "fn &«foo»", "fn * & «foo»", "fn &*foo", "fn **foo",
      // attributes
      "#[inline] pub fn «foo»()", "#[a] #[b] struct «S»", "#[a]#[b]struct «S»",
      "  #![allow(x)] fn «foo»", "#[derive(Debug)] struct «S»", "#[doc = \"]\"] fn «foo»",
      "#[a(\"x\\\"]\")] fn «foo»", "#[cfg(x)]", "#[test]", "# [a] fn foo", "#[a]] fn foo",
      "#[a(')] fn foo", "pub #[x] fn foo",
      // items
      "struct «Foo»;", "struct «Foo»<T>", "struct «Foo»(u8);", "enum «E» { A, B }", "union «U»",
      "trait «T»: Sized", "unsafe trait «T»", "pub unsafe auto trait «T»", "type «Foo»<T> = X",
      "type «Item»;", "mod «tests» {", "mod «foo»;", "macro «foo»", "struct «Foo»<T> where T: X",
      // constants and statics
      "const «FOO»: u8 = 1;", "const «_»: () = ()", "pub(crate) const «FOO»",
      "const «const_name»: u8", "const fn «foo»()", "const unsafe fn «foo»()",
      "const async fn «foo»", "const unsafe extern \"C\" fn «foo»", "const r#fn «foo»",
      "pub(crate) const fn «foo»", "const trait «T»", "const", "const 1", "const fn",
      "static «FOO»: u8", "static mut «FOO»: u8", "static  mut  r#«x»", "pub(self) static «FOO»: u8",
      "static mut «mut» X", "static «ref» FOO: u8", "static mut", "static",
      // macro_rules
      "macro_rules! «foo» {", "macro_rules!«foo»", "macro_rules !«foo»", "macro_rules! r#«foo»",
      "macro_rules foo", "macro_rules! {",
      // raw identifiers
      "fn r#«type»()", "r#fn «foo»", "mod r#«mod»",
      // not definitions
      "impl Foo for Bar", "unsafe impl Send for X", "default unsafe impl X", "let foo = 1;",
      "extern crate foo", "extern zz", "pub extern crate foo", "extern \"C\" {",
      "extern \"C\" \"D\" fn foo", "pub(crate fn foo", "pub(crate)(x) fn foo", "fn", "// fn foo",
      "/// fn foo", "", "   ", "Fn foo", "FN foo", "fnfoo bar",
  });
}

// Ranges are half-open byte offsets; "foo" in the first line is {3, 6}. The first flag demands
// that a range lie inside the name, the second is the expected answer. {2, 5} shares bytes 3 and 4
// with the name, so it passes only while the first flag is false.
TEST(RustRules, Ranges) {
  const std::string_view generic = "fn foo<T>()";
  const std::string_view e = "enum E { A, B }";
  const std::string_view w = "struct Foo<T> where T: X";
  check_range_rows(LanguageId::Rust, {
      {generic, {occurrence(generic, "T")}, false, false},
      {generic, {{4, 6}}, false, true},   // "oo"
      {generic, {{3, 5}}, false, true},   // "fo"
      {generic, {{2, 5}}, false, true},   // " fo" overlaps
      {generic, {{2, 5}}, true, false},   // but is not inside the name
      {e, {occurrence(e, "A")}, false, false},
      {w, {occurrence(w, "T", 1)}, false, false},
      {w, {occurrence(w, "Foo")}, false, true},
  });
}

}  // namespace
}  // namespace quarn_search::testing
