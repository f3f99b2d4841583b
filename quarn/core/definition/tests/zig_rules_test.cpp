/*
 * Tests name detection for Zig functions, constants and variables on single lines, then checks
 * hits on and beside the name. Marked rows carry the expected name and unmarked rows expect none.
 */
#include "quarn/core/definition/tests/rule_table.h"

namespace quarn_search::testing {
namespace {

// The string after extern must be closed, and an escaped quote does not close it. Unlike in the
// Scala table, a name stops at the first dot: "fn name.other()" gives "name".
TEST(ZigRules, Table) {
  check_marked_rows(LanguageId::Zig, {
      "pub fn «main»() void {", "fn «main»() void {", "pub inline fn «main»()",
      "export fn «main»()", "pub extern \"c\" fn «write»(fd: i32) isize;",
      "extern \"c\" pub fn «write»()", "extern\"c\" fn «write»()",
      "extern \"a\\\"b\" fn «write»()", "extern \"c fn write()",
      "const «std» = @import(\"std\");", "pub const «Point» = struct {", "var «count»: u32 = 0;",
      "pub threadlocal var «count» = 1;", "export var «count» = 1;", "noinline const «count» = 1;",
      "fn «name».other()", "fn *«name»()", "fn &«name»()", "fn *&«name»()", "fn &*name()",
      "test \"parse\" {", "comptime var count = 1;", "usingnamespace foo;", "struct Point",
      "return x;", "try run();", "fn @\"with space\"()", "const @\"x\" = 1;", "fn", "fn (x)",
      "const", "Fn foo()", "FN foo()", "pubfn foo()",
  });
}

// "main" is {7, 11}; the return type at {14, 18} lies outside it.
TEST(ZigRules, Ranges) {
  const std::string_view line = "pub fn main() void {";
  check_range_rows(LanguageId::Zig, {
      {line, {occurrence(line, "void")}, false, false},
      {line, {occurrence(line, "main")}, false, true},
  });
}

}  // namespace
}  // namespace quarn_search::testing
