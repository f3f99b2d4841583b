/*
 * Checks which Lua lines define a function and where its name lies. The table covers the function
 * keyword form and the assignment form, and the range test confirms that a match on the table part
 * of "M.foo" is not a match on the name.
 */
#include "quarn/core/definition/tests/rule_table.h"

namespace quarn_search::testing {
namespace {

// An assignment counts only when a single "=" is followed by the whole word function, so "==" and
// "functionX" fail. Reserved words are refused as names by whole word: switch yields none, switchX
// does.
TEST(LuaRules, Table) {
  check_marked_rows(LanguageId::Lua, {
      "function «foo»()", "local function «foo»()", "local local function «foo»()",
      "    function «foo»()", "\tlocal function «foo»()",
      "function M.«foo»()", "function M:«foo»()", "function M::«foo»()", "function M . «foo»()",
      "function M.sub.«foo»(a, b)", "function foo.bar:«baz»()",
      "function M.()", "function M:()", "function ()", "function(x)", "local function",
      "local foo",
      "local «foo» = function(x)", "«foo» = function(x)", "local «foo»=function()",
      "«foo» = function", "M.«foo» = function(x)", "M:«foo» = function(x)",
      "M::«foo» = function()", "M.a.«b» = function()",
      "foo == function()", "foo = = function()", "foo = functionX()", "foo = fn", "foo = 1",
      "local foo, bar = function()", "foo[1] = function()",
      "return function()", "return = function()", "local return = function()",
      "switch = function()", "new = function()", "«switchX» = function()",
      "Local function foo()", "FUNCTION foo()", "functions foo()",
      "foo:bar()", "M.foo()", "if x then", "--function foo()",
  });
}

TEST(LuaRules, Ranges) {
  const std::string_view line = "function M.foo()";
  check_range_rows(LanguageId::Lua, {
      {line, {occurrence(line, "M")}, false, false},
      {line, {occurrence(line, "foo")}, false, true},
  });
}

}  // namespace
}  // namespace quarn_search::testing
